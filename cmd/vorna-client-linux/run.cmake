# The daemon: supervision loop, web connect/disconnect requests, stop signals, the run command.
vorna_module(daemon_run
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli.cc ${CMAKE_CURRENT_LIST_DIR}/daemon.cc ${CMAKE_CURRENT_LIST_DIR}/run_command.cc ${CMAKE_CURRENT_LIST_DIR}/webui.cc
          ${CMAKE_CURRENT_LIST_DIR}/metrics_http.cc
  DEPS vorna::daemon_core vorna::daemon_updater vorna::daemon_frontend vorna::daemon_service
       vorna::httpd vorna::webadmin vorna::joinqr vorna::peerremark vorna::daemon_dataplane vorna::netbind vorna::sdwan vorna::signal vorna::metrics
       nlohmann_json::nlohmann_json Threads::Threads)
vorna_test(daemon_run_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cc ${CMAKE_CURRENT_LIST_DIR}/ctlsock_test.cc ${CMAKE_CURRENT_LIST_DIR}/daemon_test.cc ${CMAKE_CURRENT_LIST_DIR}/metrics_http_test.cc
  DEPS vorna::daemon_run vorna::labcontrol)
vorna_test(webui_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webui_test.cc
  DEPS vorna::daemon_run vorna::labcontrol)
