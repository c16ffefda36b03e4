# The hardening a distribution builds its packages with: stack protector,
# stack clash protection, control-flow protection where the target has it,
# FORTIFY, position-independent executables and read-only relocations bound at
# start-up. Flags from the environment (CPPFLAGS, CXXFLAGS, LDFLAGS) are
# added to these; TAVRIK_HARDEN=OFF leaves the choice to them alone.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES CXX)

target_compile_options(tavrik_options INTERFACE -fstack-protector-strong)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "tavrik_has${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    target_compile_options(tavrik_options INTERFACE ${flag})
  endif()
endforeach()

# FORTIFY needs optimisation (an unoptimised build warns on every file) and
# gets in the way of the sanitizers' own checks of the same calls. A level the
# environment sets already is left alone, as a second definition would warn.
set(tavrik_env_flags "${TAVRIK_CPPFLAGS} ${CMAKE_CXX_FLAGS}")
if(NOT TAVRIK_SANITIZE AND NOT TAVRIK_FUZZ AND NOT tavrik_env_flags MATCHES "_FORTIFY_SOURCE")
  target_compile_definitions(tavrik_options INTERFACE
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()

target_link_options(tavrik_options INTERFACE LINKER:-z,relro LINKER:-z,now)
