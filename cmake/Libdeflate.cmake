# libdeflate, built here from its upstream source as a static library and
# linked into the engine library, on Linux and Windows alike: the engine then
# needs no libdeflate on the user's machine, and every build compresses with
# the same, pinned version. scripts/fetch-libdeflate.sh fetches the tarball
# once into a cache shared by every clone and checks its pinned SHA-256 on
# every configure.
execute_process(
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-libdeflate.sh
  OUTPUT_VARIABLE COFFRELIS_LIBDEFLATE_TARBALL
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE fetch_result)
if(NOT fetch_result EQUAL 0)
  message(FATAL_ERROR "scripts/fetch-libdeflate.sh could not give libdeflate's source")
endif()

get_filename_component(tarball_name ${COFFRELIS_LIBDEFLATE_TARBALL} NAME)
set(source_root ${CMAKE_BINARY_DIR}/_deps/${tarball_name})
if(NOT EXISTS ${source_root}/done)
  file(REMOVE_RECURSE ${source_root})
  file(ARCHIVE_EXTRACT INPUT ${COFFRELIS_LIBDEFLATE_TARBALL} DESTINATION ${source_root})
  file(TOUCH ${source_root}/done)
endif()
file(GLOB libdeflate_source LIST_DIRECTORIES true ${source_root}/libdeflate-*)

# The static library only: no shared library, no gzip program.
set(LIBDEFLATE_BUILD_STATIC_LIB ON CACHE INTERNAL "")
set(LIBDEFLATE_BUILD_SHARED_LIB OFF CACHE INTERNAL "")
set(LIBDEFLATE_BUILD_GZIP OFF CACHE INTERNAL "")
set(LIBDEFLATE_BUILD_TESTS OFF CACHE INTERNAL "")
add_subdirectory(${libdeflate_source} ${CMAKE_BINARY_DIR}/_deps/libdeflate-build EXCLUDE_FROM_ALL)
# Position-independent, since it goes into the shared engine library.
set_target_properties(libdeflate_static PROPERTIES POSITION_INDEPENDENT_CODE ON)
