# Modules of the client: each folder of src/ is one library target, tw_<name>,
# that declares the modules it uses. Dependencies run one way, downward; the
# check below fails the configuration on a cycle, and on a source file that
# includes a header of a module its own module does not declare.
#
# Every module may include the headers at the top of src/ (error.h) and the
# generated build_settings.h: target tw_base carries them.

# tw_module(<name> [FOLDER <folder below src/>] [SOURCES <files>]
#           [DEPENDS <modules>] [PRIVATE_DEPENDS <modules>]
#           [LIBRARIES <targets>] [PRIVATE_LIBRARIES <targets>])
# DEPENDS are modules whose headers this module's headers include; the
# PRIVATE ones are used by its sources only. A module without sources is a
# header-only (INTERFACE) target.
function(tw_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER"
    "SOURCES;DEPENDS;PRIVATE_DEPENDS;LIBRARIES;PRIVATE_LIBRARIES")
  if(NOT arg_FOLDER)
    set(arg_FOLDER ${name})
  endif()
  set(target tw_${name})
  if(arg_SOURCES)
    add_library(${target} STATIC ${arg_SOURCES})
    set(public PUBLIC)
    set(private PRIVATE)
    target_link_libraries(${target} PRIVATE tw_fuzz_options)
  else()
    add_library(${target} INTERFACE)
    set(public INTERFACE)
    set(private INTERFACE)
  endif()
  list(TRANSFORM arg_DEPENDS PREPEND tw_ OUTPUT_VARIABLE public_targets)
  list(TRANSFORM arg_PRIVATE_DEPENDS PREPEND tw_ OUTPUT_VARIABLE private_targets)
  target_link_libraries(${target} ${public} tw_base ${public_targets} ${arg_LIBRARIES})
  target_link_libraries(${target} ${private} ${private_targets} ${arg_PRIVATE_LIBRARIES})
  set_property(GLOBAL APPEND PROPERTY TW_MODULES ${name})
  set_property(GLOBAL PROPERTY TW_MODULE_FOLDER_${name} ${arg_FOLDER})
  set_property(GLOBAL PROPERTY TW_MODULE_DEPENDS_${name} ${arg_DEPENDS} ${arg_PRIVATE_DEPENDS})
endfunction()

# Writes the declared graph to <file> (read by the test that repeats the
# check) and checks it against the sources in <source_dir>.
function(tw_write_and_check_module_graph source_dir file)
  get_property(TW_MODULES GLOBAL PROPERTY TW_MODULES)
  set(text "# Generated at configure time: the declared module graph.\nset(TW_MODULES ${TW_MODULES})\n")
  foreach(module ${TW_MODULES})
    get_property(TW_FOLDER_${module} GLOBAL PROPERTY TW_MODULE_FOLDER_${module})
    get_property(TW_DEPENDS_${module} GLOBAL PROPERTY TW_MODULE_DEPENDS_${module})
    string(APPEND text "set(TW_FOLDER_${module} ${TW_FOLDER_${module}})\n")
    string(APPEND text "set(TW_DEPENDS_${module} ${TW_DEPENDS_${module}})\n")
  endforeach()
  file(WRITE ${file} "${text}")
  tw_check_module_graph(${source_dir})
endfunction()

# The checks, on the variables TW_MODULES, TW_FOLDER_<m> and TW_DEPENDS_<m>.
# Usable in script mode too (cmake -P cmake/check_module_graph.cmake).
function(tw_check_module_graph source_dir)
  set(problems "")
  # Every declared dependency names a module.
  foreach(module ${TW_MODULES})
    foreach(dep ${TW_DEPENDS_${module}})
      if(NOT dep IN_LIST TW_MODULES)
        string(APPEND problems "  module ${module} depends on ${dep}, which is no module\n")
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "Module graph:\n${problems}")
  endif()

  # No cycle: a depth-first walk that keeps the path it is on.
  foreach(module ${TW_MODULES})
    set(_tw_state_${module} "")
  endforeach()
  foreach(module ${TW_MODULES})
    _tw_visit_module(${module} "")
  endforeach()

  # Every quoted include of a module's files names the module itself, a
  # module it declares, or a header at the top of src/.
  foreach(module ${TW_MODULES})
    file(GLOB files LIST_DIRECTORIES false
      ${source_dir}/${TW_FOLDER_${module}}/*.h ${source_dir}/${TW_FOLDER_${module}}/*.cpp)
    foreach(path ${files})
      file(STRINGS ${path} includes REGEX "^#include \"[^\"]+\"")
      foreach(line ${includes})
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
        if(NOT header MATCHES "/")
          continue()
        endif()
        _tw_owner_of(${header} owner)
        file(RELATIVE_PATH shown ${source_dir} ${path})
        if(NOT owner)
          string(APPEND problems "  ${shown} includes \"${header}\", which no module owns\n")
        elseif(NOT owner STREQUAL module AND NOT owner IN_LIST TW_DEPENDS_${module})
          string(APPEND problems
            "  ${shown} includes \"${header}\" of module ${owner}, which module ${module} does not declare\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "Module graph:\n${problems}")
  endif()
endfunction()

function(_tw_visit_module module path)
  if(_tw_state_${module} STREQUAL "done")
    return()
  endif()
  if(_tw_state_${module} STREQUAL "open")
    message(FATAL_ERROR "Module graph: the dependencies run in a cycle: ${path} -> ${module}")
  endif()
  set(_tw_state_${module} open)
  if(path)
    set(path "${path} -> ${module}")
  else()
    set(path "${module}")
  endif()
  foreach(dep ${TW_DEPENDS_${module}})
    _tw_visit_module(${dep} "${path}")
  endforeach()
  set(_tw_state_${module} done PARENT_SCOPE)
endfunction()

# The module whose folder holds <header>: the longest folder that prefixes it.
function(_tw_owner_of header out)
  set(best "")
  set(best_length 0)
  foreach(module ${TW_MODULES})
    set(folder "${TW_FOLDER_${module}}/")
    string(LENGTH "${folder}" length)
    string(SUBSTRING "${header}" 0 ${length} prefix)
    if(prefix STREQUAL folder AND length GREATER best_length)
      set(best ${module})
      set(best_length ${length})
    endif()
  endforeach()
  set(${out} ${best} PARENT_SCOPE)
endfunction()
