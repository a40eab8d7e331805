# Refuses to run the benchmarks of a build whose figures would mislead:
# one without optimisation, or one with a sanitizer.
#   cmake -DCONFIG=<build type> -DSANITIZE=<QMX_SANITIZE> -P check_build.cmake
if(NOT CONFIG MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  message(FATAL_ERROR "The benchmarks need an optimised build, this one is '${CONFIG}': "
                      "configure with -DCMAKE_BUILD_TYPE=RelWithDebInfo (or Release).")
endif()
if(SANITIZE)
  message(FATAL_ERROR "The benchmarks need a build without sanitizers (QMX_SANITIZE=${SANITIZE}).")
endif()
