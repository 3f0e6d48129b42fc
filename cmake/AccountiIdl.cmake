# accounti_idl_generate(TARGET DESCRIPTION FILE [IDS FILE] [OUTPUT_DIR DIR] [INSTALL_HEADERS DEST [COMPONENT C]])
#
# Adds to TARGET the units that the interface compiler (accounti-idl) makes of a module's
# description: the sources are compiled into TARGET, the public headers' folder (DIR/include)
# becomes a PUBLIC include directory of the build tree and the private one (DIR/src) a PRIVATE
# one. IDS names the released method ids (default: the description's name with .ids; a module
# that has released nothing needs none). DIR defaults to the target's folder of the build tree.
# INSTALL_HEADERS installs the public headers under DEST. The units are made at build time and
# again whenever the description, the ids or the compiler change; a bad description stops the
# configuration with its FILE:LINE:COLUMN error.
#
# The compiler is run by a Python 3 that has lark and jinja2 (Debian: python3-lark,
# python3-jinja2): ACCOUNTI_IDL_PYTHON when set, else the first of /usr/bin/python3 and python3
# on the PATH that can import both.
include_guard(GLOBAL)

if(NOT DEFINED ACCOUNTI_IDL_COMPILER)
  set(ACCOUNTI_IDL_COMPILER ${CMAKE_CURRENT_LIST_DIR}/../tools/idl/accounti_idl.py)
endif()
get_filename_component(ACCOUNTI_IDL_COMPILER "${ACCOUNTI_IDL_COMPILER}" ABSOLUTE)

function(_accounti_idl_python out)
  if(ACCOUNTI_IDL_PYTHON)
    set(${out} ${ACCOUNTI_IDL_PYTHON} PARENT_SCOPE)
    return()
  endif()
  find_program(_accounti_path_python3 python3)
  foreach(candidate /usr/bin/python3 ${_accounti_path_python3})
    if(EXISTS "${candidate}")
      execute_process(COMMAND "${candidate}" -c "import lark, jinja2" RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
      if(status EQUAL 0)
        set(ACCOUNTI_IDL_PYTHON "${candidate}" CACHE FILEPATH "The Python 3 (with lark and jinja2) that runs accounti-idl")
        set(${out} "${candidate}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  message(FATAL_ERROR "accounti-idl needs a Python 3 with the modules lark and jinja2, and neither /usr/bin/python3 "
                      "nor python3 on the PATH has both: install python3-lark and python3-jinja2 (Debian), or set "
                      "ACCOUNTI_IDL_PYTHON to an interpreter that has them")
endfunction()

function(accounti_idl_generate target)
  cmake_parse_arguments(ARG "" "DESCRIPTION;IDS;OUTPUT_DIR;INSTALL_HEADERS;COMPONENT" "" ${ARGN})
  if(NOT ARG_DESCRIPTION)
    message(FATAL_ERROR "accounti_idl_generate(${target}): DESCRIPTION is required")
  endif()
  get_filename_component(description "${ARG_DESCRIPTION}" ABSOLUTE)
  if(ARG_IDS)
    get_filename_component(ids "${ARG_IDS}" ABSOLUTE)
  else()
    string(REGEX REPLACE "\\.[^./]*$" ".ids" ids "${description}")
  endif()
  if(ARG_OUTPUT_DIR)
    set(out ${ARG_OUTPUT_DIR})
  else()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_idl)
  endif()
  _accounti_idl_python(python)
  get_filename_component(compiler_dir "${ACCOUNTI_IDL_COMPILER}" DIRECTORY)
  file(GLOB templates ${compiler_dir}/templates/*.j2)
  set(inputs ${description} ${ACCOUNTI_IDL_COMPILER} ${compiler_dir}/accounti.lark ${templates})
  if(EXISTS ${ids})
    list(APPEND inputs ${ids})
  endif()

  # Which units there are depends on the description: asked now, and again when it changes.
  execute_process(COMMAND "${python}" "${ACCOUNTI_IDL_COMPILER}" --list --ids "${ids}" "${description}"
                  OUTPUT_VARIABLE listed ERROR_VARIABLE failure RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "accounti-idl refused ${description}:\n${failure}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${inputs})
  string(STRIP "${listed}" listed)
  string(REPLACE "\n" ";" listed "${listed}")
  set(outputs)
  foreach(unit IN LISTS listed)
    list(APPEND outputs ${out}/${unit})
  endforeach()

  add_custom_command(OUTPUT ${outputs}
    COMMAND "${python}" "${ACCOUNTI_IDL_COMPILER}" --ids "${ids}" --out "${out}" "${description}"
    DEPENDS ${inputs}
    COMMENT "accounti-idl: the units of ${ARG_DESCRIPTION}"
    VERBATIM)
  target_sources(${target} PRIVATE ${outputs})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${out}/include> PRIVATE ${out}/src)
  if(ARG_INSTALL_HEADERS)
    set(component)
    if(ARG_COMPONENT)
      set(component COMPONENT ${ARG_COMPONENT})
    endif()
    install(DIRECTORY ${out}/include/ DESTINATION ${ARG_INSTALL_HEADERS} ${component})
  endif()
endfunction()
