# Cross-compiling for Windows with Debian's mingw-w64; the file that
# includes this one sets MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Windows)
include(${CMAKE_CURRENT_LIST_DIR}/find_tool.cmake)
string(REPLACE "_" "-" package g++-mingw-w64-${CMAKE_SYSTEM_PROCESSOR})
find_tool(MINGW_CXX FATAL_ERROR ${package} ${MINGW_TRIPLE}-g++
          "the Windows build cannot do without it")
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# No libgcc or libstdc++ DLLs to ship beside the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
