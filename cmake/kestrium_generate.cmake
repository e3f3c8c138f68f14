# kestrium_generate(): compile .kest schemas with kestc as part of a build.
#
#   find_package(kestrium CONFIG REQUIRED)       # includes this file
#   add_library(schemas)
#   kestrium_generate(TARGET schemas
#                     KEST_FILES kest/app/person.kest kest/app/book.kest
#                     IMPORT_DIRS kest)
#   target_link_libraries(app PRIVATE schemas)
#
# Arguments:
#   TARGET t            the target that receives the generated sources (a
#                       library or executable), or any target that only needs
#                       the outputs built first (e.g. add_custom_target(x ALL)).
#   KEST_FILES f...     the schemas, each inside one of the import directories.
#   IMPORT_DIRS d...    kestc's --kest_path, in order; default: the current
#                       source directory.
#   OUT_DIR dir         where the outputs go (relative to the current binary
#                       directory); default: kestrium_generate/<t> there.
#   OPTIONS o...        the C++ back end's options ("lite", "dllexport_decl=X",
#                       "kest_h", "annotate_headers", ...).
#   NO_CPP              write no C++ (for schemas used only as descriptor sets
#                       or by a plug-in).
#   PLUGIN name path    also run the plug-in program `path` as back end `name`
#                       (--plugin=kestc-gen-<name>=path --<name>_out=OUT_DIR).
#   PLUGIN_OUTPUTS s... the suffixes of the files the plug-in writes per schema
#                       (".pb.go" -> <base>.pb.go); required with PLUGIN, since
#                       every output of a run must be declared.
#   PLUGIN_OPTIONS o... the plug-in's parameter (--<name>_opt).
#   DESCRIPTOR_SET file also write a FileDescriptorSet of all KEST_FILES with
#                       their imports to `file` (relative to the current
#                       binary directory).
#
# Each schema is compiled by one kestc run whose outputs are declared to the
# build: <OUT_DIR>/<base>.ks.h and <base>.ks.cc, where <base> is the schema's
# path below its import directory without ".kest" (plus <base>.kest.h with
# "kest_h" and the ".meta" files with "annotate_headers"). The run also
# writes a dependency file (--dependency_out, the command's DEPFILE), so a
# change to any schema it imports runs it again. Directories are made
# absolute, so the dependency file's paths are too.
#
# The C++ outputs are added to TARGET's sources, OUT_DIR to its include path
# (PUBLIC) and kestrium::kestrium (kestrium::kestrium-lite with the "lite"
# option) to its link libraries. kestc is the package's kestrium::kestc, or
# the program built by the kestrium project itself when used inside it; when
# cross-compiling it runs through CMAKE_CROSSCOMPILING_EMULATOR.

if(COMMAND kestrium_generate)
  return()
endif()

# The kestc to run: the project's own program inside the kestrium build
# (KESTRIUM_GENERATE_KESTC names it; the target may be defined after the
# call, since commands resolve target names when the build is generated),
# else the package's kestrium::kestc.
function(_kestrium_generate_program out_var)
  if(KESTRIUM_GENERATE_KESTC)
    set(${out_var} "${KESTRIUM_GENERATE_KESTC}" PARENT_SCOPE)
  elseif(TARGET kestrium::kestc)
    set(program kestrium::kestc)
    get_target_property(aliased kestrium::kestc ALIASED_TARGET)
    if(aliased)
      set(program "${aliased}")
    endif()
    set(${out_var} "${program}" PARENT_SCOPE)
  else()
    message(FATAL_ERROR
      "kestrium_generate: no kestc program (target kestrium::kestc); "
      "use find_package(kestrium)")
  endif()
endfunction()

# The import-relative name of `file` (absolute) without ".kest": the part
# below the first import directory that holds it.
function(_kestrium_generate_base file import_dirs out_var)
  foreach(dir IN LISTS import_dirs)
    cmake_path(IS_PREFIX dir "${file}" NORMALIZE inside)
    if(inside)
      cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE rel)
      string(REGEX REPLACE "\\.kest$" "" rel "${rel}")
      set(${out_var} "${rel}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR
    "kestrium_generate: ${file} is not inside any of the import directories "
    "(${import_dirs})")
endfunction()

function(kestrium_generate)
  cmake_parse_arguments(PARSE_ARGV 0 arg
    "NO_CPP"
    "TARGET;OUT_DIR;DESCRIPTOR_SET"
    "KEST_FILES;IMPORT_DIRS;OPTIONS;PLUGIN;PLUGIN_OUTPUTS;PLUGIN_OPTIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR
      "kestrium_generate: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TARGET OR NOT TARGET "${arg_TARGET}")
    message(FATAL_ERROR "kestrium_generate: TARGET must name an existing target")
  endif()
  if(NOT arg_KEST_FILES)
    message(FATAL_ERROR "kestrium_generate: no KEST_FILES given")
  endif()
  set(plugin_name "")
  if(arg_PLUGIN)
    list(LENGTH arg_PLUGIN n)
    if(NOT n EQUAL 2)
      message(FATAL_ERROR "kestrium_generate: PLUGIN takes a name and a path")
    endif()
    list(GET arg_PLUGIN 0 plugin_name)
    list(GET arg_PLUGIN 1 plugin_path)
    cmake_path(ABSOLUTE_PATH plugin_path NORMALIZE)
    if(NOT arg_PLUGIN_OUTPUTS)
      message(FATAL_ERROR
        "kestrium_generate: PLUGIN needs PLUGIN_OUTPUTS, the suffixes of the "
        "files it writes per schema")
    endif()
  endif()
  if(arg_NO_CPP AND arg_OPTIONS)
    message(FATAL_ERROR "kestrium_generate: OPTIONS without C++ output (NO_CPP)")
  endif()
  foreach(option IN LISTS arg_OPTIONS)
    if(option MATCHES "^lite_implicit_weak_fields")
      message(FATAL_ERROR
        "kestrium_generate: lite_implicit_weak_fields (numbered source files) "
        "is not supported")
    endif()
  endforeach()

  _kestrium_generate_program(kestc)

  set(import_dirs "")
  if(NOT arg_IMPORT_DIRS)
    set(arg_IMPORT_DIRS "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  foreach(dir IN LISTS arg_IMPORT_DIRS)
    cmake_path(ABSOLUTE_PATH dir NORMALIZE)
    string(REGEX REPLACE "/$" "" dir "${dir}")
    list(APPEND import_dirs "${dir}")
  endforeach()
  if(NOT arg_OUT_DIR)
    set(arg_OUT_DIR "${CMAKE_CURRENT_BINARY_DIR}/kestrium_generate/${arg_TARGET}")
  endif()
  set(out_dir "${arg_OUT_DIR}")
  cmake_path(ABSOLUTE_PATH out_dir BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
             NORMALIZE)
  string(REGEX REPLACE "/$" "" out_dir "${out_dir}")
  # One helper target per call; its name also keeps the dependency files of
  # different calls apart.
  string(MAKE_C_IDENTIFIER "${arg_TARGET}" target_id)
  set(gen_target "${target_id}_kestrium_generate")
  set(n 1)
  while(TARGET "${gen_target}")
    math(EXPR n "${n} + 1")
    set(gen_target "${target_id}_kestrium_generate_${n}")
  endwhile()
  set(work_dir "${CMAKE_CURRENT_BINARY_DIR}/kestrium_generate/${gen_target}.d")
  file(MAKE_DIRECTORY "${out_dir}" "${work_dir}")

  set(descriptor_set "")
  if(arg_DESCRIPTOR_SET)
    set(descriptor_set "${arg_DESCRIPTOR_SET}")
    cmake_path(ABSOLUTE_PATH descriptor_set
               BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE)
  endif()
  list(LENGTH arg_KEST_FILES file_count)

  set(path_args "")
  foreach(dir IN LISTS import_dirs)
    list(APPEND path_args "--kest_path=${dir}")
  endforeach()
  set(cpp_options "${arg_OPTIONS}")
  list(JOIN cpp_options "," cpp_parameter)
  set(lite FALSE)
  set(kest_h FALSE)
  set(annotate FALSE)
  foreach(option IN LISTS arg_OPTIONS)
    if(option STREQUAL "lite")
      set(lite TRUE)
    elseif(option STREQUAL "kest_h")
      set(kest_h TRUE)
    elseif(option STREQUAL "annotate_headers")
      set(annotate TRUE)
    endif()
  endforeach()

  set(all_outputs "")
  set(cpp_sources "")
  set(pieces "")
  foreach(kest IN LISTS arg_KEST_FILES)
    cmake_path(ABSOLUTE_PATH kest NORMALIZE)
    _kestrium_generate_base("${kest}" "${import_dirs}" base)
    set(outputs "")
    set(args ${path_args})
    if(NOT arg_NO_CPP)
      list(APPEND outputs "${out_dir}/${base}.ks.h" "${out_dir}/${base}.ks.cc")
      list(APPEND cpp_sources "${out_dir}/${base}.ks.h" "${out_dir}/${base}.ks.cc")
      if(kest_h)
        list(APPEND outputs "${out_dir}/${base}.kest.h")
      endif()
      if(annotate)
        list(APPEND outputs "${out_dir}/${base}.ks.h.meta")
        if(kest_h)
          list(APPEND outputs "${out_dir}/${base}.kest.h.meta")
        endif()
      endif()
      list(APPEND args "--cpp_out=${out_dir}")
      if(cpp_parameter)
        list(APPEND args "--cpp_opt=${cpp_parameter}")
      endif()
    endif()
    if(plugin_name)
      foreach(suffix IN LISTS arg_PLUGIN_OUTPUTS)
        list(APPEND outputs "${out_dir}/${base}${suffix}")
        if(suffix MATCHES "\\.(cc|cpp|cxx|c|h|hh|hpp)$")
          list(APPEND cpp_sources "${out_dir}/${base}${suffix}")
        endif()
      endforeach()
      list(APPEND args "--plugin=kestc-gen-${plugin_name}=${plugin_path}"
                       "--${plugin_name}_out=${out_dir}")
      if(arg_PLUGIN_OPTIONS)
        list(JOIN arg_PLUGIN_OPTIONS "," plugin_parameter)
        list(APPEND args "--${plugin_name}_opt=${plugin_parameter}")
      endif()
    endif()
    # kestc names its outputs in the dependency file in name order, and
    # Ninja expects the first of them to be the rule's first output.
    list(SORT outputs)
    # A descriptor set of one schema comes from its own run; with several,
    # each run writes the set of its schema, which only tells the build when
    # the combined set must be written again.
    if(descriptor_set)
      string(MAKE_C_IDENTIFIER "${base}" piece_name)
      set(set_out "${work_dir}/${piece_name}.kestset")
      if(file_count EQUAL 1)
        set(set_out "${descriptor_set}")
      endif()
      list(APPEND outputs "${set_out}")
      list(APPEND pieces "${set_out}")
      list(APPEND args "--descriptor_set_out=${set_out}" "--include_imports")
    endif()
    string(MAKE_C_IDENTIFIER "${base}" dep_name)
    set(depfile "${work_dir}/${dep_name}.d")
    set(plugin_depends "")
    if(plugin_name)
      set(plugin_depends "${plugin_path}")
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND "${kestc}" ${args} "--dependency_out=${depfile}" "${kest}"
      DEPENDS "${kest}" "${kestc}" ${plugin_depends}
      DEPFILE "${depfile}"
      COMMENT "Compiling ${base}.kest"
      COMMAND_EXPAND_LISTS
      VERBATIM)
    list(APPEND all_outputs ${outputs})
  endforeach()

  if(descriptor_set AND file_count GREATER 1)
    set(inputs "")
    foreach(kest IN LISTS arg_KEST_FILES)
      cmake_path(ABSOLUTE_PATH kest NORMALIZE)
      list(APPEND inputs "${kest}")
    endforeach()
    add_custom_command(
      OUTPUT "${descriptor_set}"
      COMMAND "${kestc}" ${path_args} "--descriptor_set_out=${descriptor_set}"
              "--include_imports" ${inputs}
      DEPENDS ${pieces} ${inputs} "${kestc}"
      COMMENT "Writing ${descriptor_set}"
      COMMAND_EXPAND_LISTS
      VERBATIM)
    list(APPEND all_outputs "${descriptor_set}")
  endif()

  # Everything is made before the target, whatever kind of target it is.
  add_custom_target("${gen_target}" DEPENDS ${all_outputs})
  add_dependencies("${arg_TARGET}" "${gen_target}")

  get_target_property(type "${arg_TARGET}" TYPE)
  if(cpp_sources AND NOT type STREQUAL "UTILITY")
    target_sources("${arg_TARGET}" PRIVATE ${cpp_sources})
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(scope INTERFACE)
    else()
      set(scope PUBLIC)
    endif()
    target_include_directories("${arg_TARGET}" ${scope}
                               "$<BUILD_INTERFACE:${out_dir}>")
    if(NOT arg_NO_CPP)
      if(lite)
        target_link_libraries("${arg_TARGET}" ${scope} kestrium::kestrium-lite)
      else()
        target_link_libraries("${arg_TARGET}" ${scope} kestrium::kestrium)
      endif()
    endif()
  endif()
endfunction()
