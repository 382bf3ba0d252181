# The embedded administration page: the page's own files plus the open web libraries that npm
# installs into frontend/node_modules (pinned by package-lock.json), embedded into the executable
# as the tree behind frontendFS(). The tree names of the libraries are the ones the pages load.
set(_fe_dir ${CMAKE_CURRENT_LIST_DIR}/frontend)
set(_fe_nm ${_fe_dir}/node_modules)
set(_fe_fa ${_fe_nm}/@fortawesome/fontawesome-free)
set(_fe_files
  "frontend/index.html=${_fe_dir}/index.html"
  "frontend/login.html=${_fe_dir}/login.html"
  "frontend/bridge.js=${_fe_dir}/bridge.js"
  "frontend/helpers.js=${_fe_dir}/helpers.js"
  "frontend/app.js=${_fe_dir}/app.js"
  "frontend/login.js=${_fe_dir}/login.js"
  "frontend/favicon.ico=${_fe_dir}/favicon.ico"
  "frontend/logo.png=${_fe_dir}/logo.png"
  "frontend/logo.svg=${_fe_dir}/logo.svg"
  "frontend/assets/vue.global.prod.js=${_fe_nm}/vue/dist/vue.global.prod.js"
  "frontend/assets/tailwindcss.browser.js=${_fe_nm}/@tailwindcss/browser/dist/index.global.js"
  "frontend/assets/uuid.min.js=${_fe_nm}/uuid/dist/umd/uuid.min.js"
  "frontend/assets/fontawesome/css/all.min.css=${_fe_fa}/css/all.min.css"
  "frontend/assets/fontawesome/webfonts/fa-solid-900.woff2=${_fe_fa}/webfonts/fa-solid-900.woff2"
  "frontend/assets/fontawesome/webfonts/fa-regular-400.woff2=${_fe_fa}/webfonts/fa-regular-400.woff2"
  "frontend/assets/fontawesome/webfonts/fa-brands-400.woff2=${_fe_fa}/webfonts/fa-brands-400.woff2")

set(_fe_sources "")
set(_fe_missing "")
foreach(_pair IN LISTS _fe_files)
  string(REGEX REPLACE "^[^=]*=" "" _path "${_pair}")
  list(APPEND _fe_sources "${_path}")
  if(NOT EXISTS "${_path}")
    list(APPEND _fe_missing "${_path}")
  endif()
endforeach()
if(_fe_missing)
  list(JOIN _fe_missing "\n  " _fe_missing_text)
  message(FATAL_ERROR
    "The web page's files are missing:\n  ${_fe_missing_text}\n"
    "The open web libraries come from npm: run scripts/bootstrap.sh (it runs `npm ci` in "
    "cmd/vorna-client-linux/frontend), then configure again.")
endif()

find_program(VORNA_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
set(_fe_gen ${_fe_dir}/tools/embed_tree.py)
set(_fe_cc ${CMAKE_CURRENT_BINARY_DIR}/frontend_fs_data.cc)
add_custom_command(
  OUTPUT ${_fe_cc}
  COMMAND ${VORNA_PYTHON3} ${_fe_gen} ${_fe_cc} ${_fe_files}
  DEPENDS ${_fe_gen} ${_fe_sources} ${_fe_dir}/package-lock.json
  COMMENT "Embedding the web page"
  VERBATIM)

vorna_module(daemon_frontend
  SOURCES ${_fe_cc} ${CMAKE_CURRENT_LIST_DIR}/frontend_fs.h
  DEPS vorna::httpd)
vorna_test(daemon_frontend_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frontend_fs_test.cc
  DEPS vorna::daemon_frontend)

# The page's pure helpers under Node's own test runner, when node is installed.
find_program(VORNA_NODE NAMES node nodejs)
if(VORNA_NODE AND VORNA_BUILD_TESTS)
  add_test(NAME frontend_helpers_test
           COMMAND ${VORNA_NODE} --test ${_fe_dir}/tests/helpers.test.js)
endif()
