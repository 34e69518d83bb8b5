# Installs the page tests' node modules into DEST once, and again only when the lock file
# changes. Run by CTest as the setup fixture of every page test.
#   cmake -DNPM=<npm> -DSOURCE=<tests/web> -DDEST=<build folder> -P npm_ci.cmake
file(MAKE_DIRECTORY ${DEST})
set(lock ${SOURCE}/package-lock.json)
set(installed ${DEST}/node_modules/.installed-lock.json)
if(EXISTS ${installed} AND EXISTS ${DEST}/node_modules/playwright-core/package.json)
  file(SHA256 ${lock} wanted)
  file(SHA256 ${installed} have)
  if(wanted STREQUAL have)
    return()
  endif()
endif()

configure_file(${SOURCE}/package.json ${DEST}/package.json COPYONLY)
configure_file(${lock} ${DEST}/package-lock.json COPYONLY)
set(ENV{PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD} 1)
# A cache of its own: no dependence on HOME or on what another user's cache holds.
set(ENV{npm_config_cache} ${DEST}/npm-cache)
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts
                WORKING_DIRECTORY ${DEST} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${status}) in ${DEST}")
endif()
configure_file(${lock} ${installed} COPYONLY)
