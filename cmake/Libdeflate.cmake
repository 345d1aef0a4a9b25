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

# Our own changes to it are patches in cmake/libdeflate-patches/, applied in
# name order to the extracted copy, never to the tarball. The extracted copy is
# redone whenever the set of patches changes: its marker file holds their hash.
get_filename_component(tarball_name ${COFFRELIS_LIBDEFLATE_TARBALL} NAME)
set(source_root ${CMAKE_BINARY_DIR}/_deps/${tarball_name})
file(GLOB libdeflate_patches ${CMAKE_CURRENT_LIST_DIR}/libdeflate-patches/*.patch)
list(SORT libdeflate_patches)
set(patches_hash "")
foreach(patch_file IN LISTS libdeflate_patches)
  file(SHA256 ${patch_file} one_hash)
  string(SHA256 patches_hash "${patches_hash}${one_hash}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${libdeflate_patches})
set(applied_hash "")
if(EXISTS ${source_root}/done)
  file(READ ${source_root}/done applied_hash)
endif()
if(NOT applied_hash STREQUAL patches_hash OR NOT EXISTS ${source_root}/done)
  find_program(PATCH_PROGRAM patch REQUIRED)
  file(REMOVE_RECURSE ${source_root})
  file(ARCHIVE_EXTRACT INPUT ${COFFRELIS_LIBDEFLATE_TARBALL} DESTINATION ${source_root})
  file(GLOB extracted LIST_DIRECTORIES true ${source_root}/libdeflate-*)
  foreach(patch_file IN LISTS libdeflate_patches)
    execute_process(
      COMMAND ${PATCH_PROGRAM} -p1 --batch --forward --quiet -i ${patch_file}
      WORKING_DIRECTORY ${extracted}
      RESULT_VARIABLE patch_result)
    if(NOT patch_result EQUAL 0)
      message(FATAL_ERROR "${patch_file} does not apply to ${tarball_name}")
    endif()
  endforeach()
  file(WRITE ${source_root}/done "${patches_hash}")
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
