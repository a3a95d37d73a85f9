# MEX modules for GNU Octave and MATLAB, built from the same sources.
#
#   include(Mex)
#   add_mex_module(NAME torvan
#                  SOURCES torvan.cpp
#                  LIBRARIES lsd
#                  HELP torvan.m)
#
# makes, in LSD_MEX_DIR (<build>/mex):
#   torvan.mex                  for Octave: target `torvan`, when mkoctfile is found
#                               (Octave is located through its own mkoctfile);
#   torvan.mexa64 / .mexw64     for MATLAB: target `torvan_matlab`, when FindMatlab
#                               finds a MATLAB with its MX library;
#   torvan.m                    a copy of HELP, the text `help torvan` shows.
# One addpath(<build>/mex) then serves both hosts: Octave loads the .mex, MATLAB
# its own extension, and both take the help from the .m beside it.  Each module
# exports mexFunction alone (hidden visibility, the source marking mexFunction,
# and on ELF systems the linker map mex_exports.map).
# SOURCES and HELP are relative to the calling directory; LIBRARIES are linked
# privately (static libraries must be position-independent).
#
#   add_octave_test(NAME <test> SCRIPT <file.m> [MODULES <module>...] [PATHS <dir>...]
#                   [TIMEOUT <seconds>])
#
# registers a ctest test (label `octave`) that runs the %!test blocks of SCRIPT in
# octave-cli, with LSD_MEX_DIR and PATHS on the load path and a HOME of its own in
# the build tree.  It requires each MODULE's build fixture, a test (mex.build.<module>)
# that builds the module first, so `ctest` works right after configuring too.  The
# runner, run_octave_tests.m (tests/octave/), must be in one of PATHS; it prints
# "N passed, N failed" and fails the test unless every block passed.
#
#   lsd_mex_build_fixtures(<out_var> <module>...)
#
# sets <out_var> to the build fixtures of the modules, for the FIXTURES_REQUIRED
# of a test added with a plain add_test that loads them; add_octave_test uses
# the same fixtures.
#
# Options: LSD_MEX_OCTAVE, LSD_MEX_MATLAB (both ON) turn either host off.

include_guard(GLOBAL)

option(LSD_MEX_OCTAVE "Build .mex modules for GNU Octave when mkoctfile is found" ON)
option(LSD_MEX_MATLAB "Build .mexa64/.mexw64 modules for MATLAB when MATLAB is found" ON)

set(LSD_MEX_DIR ${CMAKE_BINARY_DIR}/mex CACHE INTERNAL "Folder of the built MEX modules and their help files")

# Octave: everything comes from mkoctfile -p, so the modules match the Octave
# that will load them.
set(LSD_OCTAVE_FOUND FALSE CACHE INTERNAL "")
if(LSD_MEX_OCTAVE)
  find_program(LSD_MKOCTFILE NAMES mkoctfile DOC "Octave's mkoctfile")
  find_program(LSD_OCTAVE_CLI NAMES octave-cli octave DOC "Octave interpreter used by the tests")
  if(LSD_MKOCTFILE)
    function(_lsd_mkoctfile_var var out)
      execute_process(COMMAND ${LSD_MKOCTFILE} -p ${var}
                      OUTPUT_VARIABLE value ERROR_QUIET RESULT_VARIABLE rc
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT rc EQUAL 0)
        set(value "")
      endif()
      set(${out} "${value}" PARENT_SCOPE)
    endfunction()

    _lsd_mkoctfile_var(INCFLAGS incflags)
    _lsd_mkoctfile_var(OCTLIBDIR octlibdir)
    _lsd_mkoctfile_var(OCTAVE_LIBS octave_libs)
    _lsd_mkoctfile_var(DL_LDFLAGS dl_ldflags)
    execute_process(COMMAND ${LSD_MKOCTFILE} --version OUTPUT_VARIABLE octave_version
                    ERROR_VARIABLE octave_version OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" octave_version "${octave_version}")

    separate_arguments(incflags NATIVE_COMMAND "${incflags}")
    set(include_dirs "")
    foreach(flag IN LISTS incflags)
      if(flag MATCHES "^-I(.+)$")
        list(APPEND include_dirs "${CMAKE_MATCH_1}")
      endif()
    endforeach()

    separate_arguments(octave_libs NATIVE_COMMAND "${octave_libs}")
    set(libraries "")
    foreach(flag IN LISTS octave_libs)
      if(flag MATCHES "^-l(.+)$")
        set(lib_name "${CMAKE_MATCH_1}")
        find_library(LSD_OCTAVE_LIB_${lib_name} NAMES ${lib_name} HINTS "${octlibdir}")
        if(LSD_OCTAVE_LIB_${lib_name})
          list(APPEND libraries "${LSD_OCTAVE_LIB_${lib_name}}")
        endif()
      endif()
    endforeach()

    # The module's own linker flags (e.g. -Wl,-Bsymbolic); CMake adds -shared.
    separate_arguments(dl_ldflags NATIVE_COMMAND "${dl_ldflags}")
    list(REMOVE_ITEM dl_ldflags -shared)

    find_file(LSD_OCTAVE_MEX_H NAMES mex.h PATHS ${include_dirs} NO_DEFAULT_PATH)
    if(LSD_OCTAVE_MEX_H AND libraries)
      set(LSD_OCTAVE_FOUND TRUE CACHE INTERNAL "")
      set(LSD_OCTAVE_INCLUDE_DIRS "${include_dirs}" CACHE INTERNAL "")
      set(LSD_OCTAVE_LIBRARIES "${libraries}" CACHE INTERNAL "")
      set(LSD_OCTAVE_LINK_OPTIONS "${dl_ldflags}" CACHE INTERNAL "")
      message(STATUS "Octave ${octave_version}: MEX modules go to ${LSD_MEX_DIR}")
    else()
      message(STATUS "mkoctfile found but no mex.h or Octave libraries: no Octave modules")
    endif()
  else()
    message(STATUS "Octave (mkoctfile) not found: no Octave modules")
  endif()
endif()

function(add_mex_module)
  cmake_parse_arguments(ARG "" "NAME;HELP" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_SOURCES)
    message(FATAL_ERROR "add_mex_module: NAME and SOURCES are required")
  endif()

  # A generator expression keeps multi-config generators from adding a
  # per-configuration subfolder: the path stays the one documented.
  set(out_dir "$<1:${LSD_MEX_DIR}>")

  if(LSD_OCTAVE_FOUND)
    add_library(${ARG_NAME} MODULE ${ARG_SOURCES})
    set_target_properties(${ARG_NAME} PROPERTIES
      PREFIX ""
      SUFFIX ".mex"
      OUTPUT_NAME ${ARG_NAME}
      LIBRARY_OUTPUT_DIRECTORY "${out_dir}"
      RUNTIME_OUTPUT_DIRECTORY "${out_dir}"
      CXX_VISIBILITY_PRESET hidden
      C_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_include_directories(${ARG_NAME} PRIVATE ${LSD_OCTAVE_INCLUDE_DIRS})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES} ${LSD_OCTAVE_LIBRARIES})
    target_link_options(${ARG_NAME} PRIVATE ${LSD_OCTAVE_LINK_OPTIONS})
    # Hidden visibility leaves the standard library's templates the module
    # instantiates exported; an ELF linker's map keeps mexFunction alone.
    if(UNIX AND NOT APPLE)
      set(map ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/mex_exports.map)
      target_link_options(${ARG_NAME} PRIVATE "LINKER:--version-script=${map}")
      set_property(TARGET ${ARG_NAME} APPEND PROPERTY LINK_DEPENDS ${map})
    endif()
  endif()

  if(LSD_MEX_MATLAB)
    find_package(Matlab QUIET COMPONENTS MX_LIBRARY)
    if(Matlab_FOUND)
      # The gateways read real doubles through mxGetPr: build against the
      # separate-complex API, which every supported release provides.
      matlab_add_mex(NAME ${ARG_NAME}_matlab MODULE R2017b
                     SRC ${ARG_SOURCES}
                     OUTPUT_NAME ${ARG_NAME}
                     LINK_TO ${ARG_LIBRARIES})
      set_target_properties(${ARG_NAME}_matlab PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY "${out_dir}"
        RUNTIME_OUTPUT_DIRECTORY "${out_dir}"
        CXX_VISIBILITY_PRESET hidden
        C_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
      message(STATUS "MATLAB ${Matlab_VERSION_STRING}: ${ARG_NAME}.${Matlab_MEX_EXTENSION} goes to ${LSD_MEX_DIR}")
    endif()
  endif()

  if(ARG_HELP AND (LSD_OCTAVE_FOUND OR Matlab_FOUND))
    configure_file(${ARG_HELP} ${LSD_MEX_DIR}/${ARG_NAME}.m @ONLY)
  endif()
endfunction()

# One build fixture per module (mex.<module>, set up by the test
# mex.build.<module>), shared by every test that needs it; the lock keeps two
# builds of the same tree from running at once.
function(lsd_mex_build_fixtures out_var)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  set(fixtures "")
  foreach(module IN LISTS ARGN)
    get_property(have_fixture GLOBAL PROPERTY LSD_MEX_FIXTURE_${module})
    if(NOT have_fixture)
      set(build ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${module})
      if(multi_config)
        list(APPEND build --config $<CONFIG>)
      endif()
      add_test(NAME mex.build.${module} COMMAND ${build})
      set_tests_properties(mex.build.${module} PROPERTIES
        FIXTURES_SETUP mex.${module} RESOURCE_LOCK lsd_build_tree LABELS octave)
      set_property(GLOBAL PROPERTY LSD_MEX_FIXTURE_${module} TRUE)
    endif()
    list(APPEND fixtures mex.${module})
  endforeach()
  set(${out_var} "${fixtures}" PARENT_SCOPE)
endfunction()

function(add_octave_test)
  cmake_parse_arguments(ARG "" "NAME;SCRIPT;TIMEOUT" "MODULES;PATHS" ${ARGN})
  if(NOT LSD_OCTAVE_FOUND OR NOT LSD_OCTAVE_CLI)
    return()
  endif()
  foreach(module IN LISTS ARG_MODULES)
    if(NOT TARGET ${module})
      message(STATUS "Octave test ${ARG_NAME} skipped: no module ${module}")
      return()
    endif()
  endforeach()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()

  lsd_mex_build_fixtures(fixtures ${ARG_MODULES})

  get_filename_component(script "${ARG_SCRIPT}" ABSOLUTE)
  set(home ${CMAKE_CURRENT_BINARY_DIR}/octave-home/${ARG_NAME})
  file(MAKE_DIRECTORY ${home})
  set(paths "addpath('${LSD_MEX_DIR}');")
  foreach(dir IN LISTS ARG_PATHS)
    get_filename_component(dir "${dir}" ABSOLUTE)
    string(APPEND paths " addpath('${dir}');")
  endforeach()
  add_test(NAME ${ARG_NAME}
           COMMAND ${LSD_OCTAVE_CLI} --norc --quiet --no-window-system
                   --eval "${paths} exit(run_octave_tests('${script}'));")
  # A HOME of its own keeps the user's Octave settings out; the history file
  # goes there too (Octave complains at exit when it cannot write one).
  set_tests_properties(${ARG_NAME} PROPERTIES
    LABELS octave
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "HOME=${home};OCTAVE_HISTFILE=${home}/history")
  if(fixtures)
    set_tests_properties(${ARG_NAME} PROPERTIES FIXTURES_REQUIRED "${fixtures}")
  endif()
endfunction()
