# vorl_build_flags: the one interface target that carries the warnings, the sanitizer and the
# hardening options of every target of the tree; every target links it, and no target adds flags
# of its own. The programs run as root on every node, every second: they are built with the usual
# hardening of system programs.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

option(VORL_HARDEN "Build with stack protection, fortified libc calls, PIE and full RELRO" ON)

add_library(vorl_build_flags INTERFACE)

# VORL_WARNINGS is also recorded in vorl's version output (vorl/CMakeLists.txt).
set(VORL_WARNINGS -Wall -Wextra -Wshadow -Wconversion)
if(VORL_WERROR)
    list(APPEND VORL_WARNINGS -Werror)
endif()
target_compile_options(vorl_build_flags INTERFACE ${VORL_WARNINGS})

if(VORL_SANITIZE)
    target_compile_options(vorl_build_flags INTERFACE -fsanitize=address,undefined
                           -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(vorl_build_flags INTERFACE -fsanitize=address,undefined)
endif()
if(VORL_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "VORL_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-14)")
    endif()
    # Every library is instrumented for coverage and checked by the sanitizers; the fuzz targets
    # link libFuzzer's main.
    target_compile_options(vorl_build_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                           -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(vorl_build_flags INTERFACE -fsanitize=address,undefined)
endif()

# Every program carries a build ID, whatever the toolchain's default: the package's debug symbols
# are found by it (/usr/lib/debug/.build-id, packaging/debian/make-dbgsym).
target_link_options(vorl_build_flags INTERFACE -Wl,--build-id=sha1)

if(VORL_HARDEN)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    check_pie_supported(LANGUAGES CXX)
    set(VORL_HARDEN_COMPILE -fstack-protector-strong -Wformat=2 -Wformat-security)
    foreach(flag -fstack-clash-protection -fcf-protection)
        string(MAKE_C_IDENTIFIER "VORL_HAS${flag}" has_flag)
        check_cxx_compiler_flag(${flag} ${has_flag})
        if(${has_flag})
            list(APPEND VORL_HARDEN_COMPILE ${flag})
        endif()
    endforeach()
    target_compile_options(vorl_build_flags INTERFACE ${VORL_HARDEN_COMPILE})
    # Fortified libc calls need optimisation (glibc warns without it); the sanitizers check the
    # same things themselves and conflict with the fortified wrappers.
    if(NOT VORL_SANITIZE AND NOT VORL_FUZZ)
        target_compile_options(vorl_build_flags INTERFACE
            $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3>)
    endif()
    target_link_options(vorl_build_flags INTERFACE -Wl,-z,relro,-z,now)
endif()
