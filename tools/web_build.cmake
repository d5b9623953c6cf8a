# Builds the page: `npm ci` when node_modules is missing or package-lock.json changed since the
# last install, then `npm run build`, which writes dist/ at the repository root.
# Usage: cmake -DWEB_DIR=<web> -DSTAMP=<file> -P web_build.cmake

# The page's tools need a newer Node than some systems carry (Debian 12's is 18): page-node finds
# or installs one and puts it first on the PATH that npm and the tools then run with.
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/page-node OUTPUT_VARIABLE path
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "No Node to build the page with (see above)")
endif()
set(ENV{PATH} "${path}")

set(installed ${WEB_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${WEB_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  if(EXISTS ${WEB_DIR}/package-lock.json)
    set(install_command npm ci --no-audit --no-fund)
  else()
    set(install_command npm install --no-audit --no-fund)
  endif()
  execute_process(COMMAND ${install_command} WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "Installing the page's packages failed (${install_command})")
  endif()
endif()
execute_process(COMMAND npm run build WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "Building the page failed (npm run build in ${WEB_DIR})")
endif()
file(TOUCH ${STAMP})
