# Helpers that build every module from its path (see velora_modules() below and cmake/modules.cmake).

# velora_kernel_libraries(): every folder src/kernels/<area> becomes the static
# library velora_kernels_<area> (an interface library when it only has headers).
function(velora_kernel_libraries)
  file(GLOB areas LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/src/kernels/*)
  foreach(dir IN LISTS areas)
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    get_filename_component(area ${dir} NAME)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    set(lib velora_kernels_${area})
    if(srcs)
      add_library(${lib} STATIC ${srcs})
      target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
      # Kernels are the hot code: optimise them fully even when modules use -Os
      # (a sanitizer build keeps its own -O1).
      target_compile_options(${lib} PRIVATE -fvisibility=hidden)
      if(NOT VELORA_SANITIZE)
        target_compile_options(${lib} PRIVATE -O3)
      endif()
      set(scope PUBLIC)
    else()
      add_library(${lib} INTERFACE)
      target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
      set(scope INTERFACE)
    endif()
    if(TARGET Eigen3::Eigen)
      target_link_libraries(${lib} ${scope} Eigen3::Eigen)
    endif()
  endforeach()
endfunction()

# velora_module(<dotted.module.name> <sources...> [KERNELS <areas...>] [PACKAGE])
# builds one extension module and installs it at the path of its import name.
# PACKAGE installs it as the package's own __init__ (a package with behaviour).
# Package modules are not declared with it one by one: velora_modules() below names
# every module after its source path.
function(velora_module dotted)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "PACKAGE" "" "KERNELS")
  string(REPLACE "." "_" target "mod_${dotted}")
  string(REPLACE "." ";" parts "${dotted}")
  list(POP_BACK parts last)
  list(JOIN parts "/" package_dir)
  # A top-level module or package installs at the root of the site directory.
  if(package_dir)
    set(install_dir "${package_dir}/${last}")
    set(module_dir "${package_dir}")
  else()
    set(install_dir "${last}")
    set(module_dir ".")
  endif()
  nanobind_add_module(${target} NB_STATIC NOMINSIZE ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE velora_support)
  foreach(area IN LISTS ARG_KERNELS)
    target_link_libraries(${target} PRIVATE velora_kernels_${area})
  endforeach()
  target_compile_definitions(${target} PRIVATE
    VELORA_MODULE_NAME="${dotted}" VELORA_MODULE_SHORT=${last})
  # Under the sanitizers the modules (glue over the Python API) build unoptimised: a third of
  # the compile time at -O1, and the numeric kernels they call keep their -O1.
  if(VELORA_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  # Libraries are laid out by package in the build tree as well: modules of
  # different packages may share a last name.
  if(ARG_PACKAGE)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME "__init__"
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/modules/${package_dir}/${last}")
    install(TARGETS ${target} LIBRARY DESTINATION "${install_dir}")
    set_property(GLOBAL APPEND PROPERTY VELORA_COMPILED_PACKAGES "${install_dir}")
  else()
    set_target_properties(${target} PROPERTIES OUTPUT_NAME "${last}"
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/modules/${package_dir}")
    install(TARGETS ${target} LIBRARY DESTINATION "${module_dir}")
  endif()
  # Every package on the path gets a marker unless it is compiled itself.
  set(prefix "")
  foreach(part IN LISTS parts)
    if(prefix)
      set(prefix "${prefix}/${part}")
    else()
      set(prefix "${part}")
    endif()
    set_property(GLOBAL APPEND PROPERTY VELORA_PACKAGES "${prefix}")
  endforeach()
endfunction()

# A module is named by its source path below src/: src/a/b/c.cpp is the module a.b.c and
# src/a/b/__init__.cpp the package a.b itself (a package with behaviour). The functions
# below only say what a path cannot: the kernels a module links, the further sources it is
# built from, and the families of modules built from one source and a table.

# velora_source_key(<out> <source below src/>): the global property key of a source's options.
function(velora_source_key out source)
  string(MAKE_C_IDENTIFIER "VELORA_SOURCE_${source}" key)
  set(${out} ${key} PARENT_SCOPE)
endfunction()

# velora_dotted_name(<out> <path below src/, without .cpp>): a/b/c -> a.b.c.
function(velora_dotted_name out path)
  string(REGEX REPLACE "/__init__$" "" path "${path}")
  string(REPLACE "/" "." dotted "${path}")
  set(${out} ${dotted} PARENT_SCOPE)
endfunction()

# velora_module_options(<source below src/> [KERNELS <areas...>] [SOURCES <files...>]):
# the module of that source links the kernels of those areas and is built from these
# further files (beside it in its folder), which are no modules of their own.
function(velora_module_options source)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "KERNELS;SOURCES")
  velora_source_key(key ${source})
  set_property(GLOBAL PROPERTY ${key}_KERNELS ${ARG_KERNELS})
  get_filename_component(dir ${source} DIRECTORY)
  foreach(extra IN LISTS ARG_SOURCES)
    velora_source_key(extra_key ${dir}/${extra})
    set_property(GLOBAL PROPERTY ${extra_key}_ROLE part)
    set_property(GLOBAL APPEND PROPERTY ${key}_SOURCES ${PROJECT_SOURCE_DIR}/src/${dir}/${extra})
  endforeach()
endfunction()

# velora_module_family(<source below src/> TABLE <file> [KERNELS <areas...>]):
# one module per row of a table, each built from that one source, which picks its row by the
# module's name. The names count from the source's own package. The table is the source itself
# or a file beside it that the source includes: every row opens with MODULE_ROW("<name>").
function(velora_module_family source)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TABLE" "KERNELS")
  get_filename_component(dir ${source} DIRECTORY)
  set(table ${PROJECT_SOURCE_DIR}/src/${dir}/${ARG_TABLE})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(READ ${table} text)
  string(REGEX MATCHALL "MODULE_ROW\\(\"[A-Za-z0-9_.]+\"\\)" rows "${text}")
  set(names "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "MODULE_ROW\\(\"([A-Za-z0-9_.]+)\"\\)" "\\1" name "${row}")
    list(APPEND names ${name})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "velora_module_family(${source}): no MODULE_ROW in ${ARG_TABLE}")
  endif()
  velora_source_key(key ${source})
  set_property(GLOBAL PROPERTY ${key}_ROLE family)
  velora_dotted_name(package ${dir})
  foreach(name IN LISTS names)
    velora_module(${package}.${name} ${PROJECT_SOURCE_DIR}/src/${source} KERNELS ${ARG_KERNELS})
  endforeach()
endfunction()

# velora_modules(): every .cpp below src/ outside support/ and kernels/ becomes the module
# its path names, unless it is a further source or a family's source declared above.
function(velora_modules)
  set(root ${PROJECT_SOURCE_DIR}/src)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${root} ${root}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "^(support|kernels)/")
  list(SORT sources)
  foreach(source IN LISTS sources)
    velora_source_key(key ${source})
    get_property(role GLOBAL PROPERTY ${key}_ROLE)
    if(role)
      continue()
    endif()
    get_property(kernels GLOBAL PROPERTY ${key}_KERNELS)
    get_property(extra GLOBAL PROPERTY ${key}_SOURCES)
    string(REGEX REPLACE "\\.cpp$" "" path "${source}")
    velora_dotted_name(dotted ${path})
    set(flags "")
    if(path MATCHES "/__init__$")
      set(flags PACKAGE)
    endif()
    velora_module(${dotted} ${root}/${source} ${extra} KERNELS ${kernels} ${flags})
  endforeach()
endfunction()

# Empty __init__.py markers for every package that holds a module.
function(velora_install_package_markers)
  get_property(packages GLOBAL PROPERTY VELORA_PACKAGES)
  get_property(compiled GLOBAL PROPERTY VELORA_COMPILED_PACKAGES)
  list(REMOVE_DUPLICATES packages)
  set(marker ${PROJECT_BINARY_DIR}/package_marker/__init__.py)
  file(WRITE ${marker} "")
  foreach(pkg IN LISTS packages)
    if(NOT pkg IN_LIST compiled)
      install(FILES ${marker} DESTINATION "${pkg}")
    endif()
  endforeach()
endfunction()

# velora_kernel_tests(): tests/cpp/<area>/*.cpp become the GoogleTest program
# test_<area>, linked against the kernels of that area.
function(velora_kernel_tests)
  file(GLOB areas LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/tests/cpp/*)
  foreach(dir IN LISTS areas)
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    get_filename_component(area ${dir} NAME)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(NOT srcs)
      continue()
    endif()
    add_executable(test_${area} ${srcs})
    target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    if(TARGET velora_kernels_${area})
      target_link_libraries(test_${area} PRIVATE velora_kernels_${area})
    endif()
    target_link_libraries(test_${area} PRIVATE GTest::gtest_main)
    add_test(NAME ${area} COMMAND test_${area})
  endforeach()
endfunction()
