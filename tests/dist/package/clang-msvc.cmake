# clang for the Visual C++ target (the Visual C++ ABI, linked by lld-link), as
# a consumer's toolchain for tests/dist/package. There is no Visual C++
# runtime or SDK here: the compiler check only compiles, and the consumer is
# freestanding (RW_FREESTANDING). RW_MSVC_TARGET: i686-pc-windows-msvc or
# x86_64-pc-windows-msvc.
set(CMAKE_SYSTEM_NAME Windows)
if(RW_MSVC_TARGET MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  set(CMAKE_SYSTEM_PROCESSOR X86)
endif()
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${RW_MSVC_TARGET})
set(CMAKE_LINKER lld-link)
set(CMAKE_AR llvm-ar)
set(CMAKE_RC_COMPILER llvm-rc)
set(CMAKE_MT llvm-mt)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RW_MSVC_TARGET)
