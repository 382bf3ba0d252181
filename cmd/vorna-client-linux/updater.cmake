# The self-updater: check, decide, download, swap and restart. It sits below the daemon core (the
# client reaches it through callbacks) and above service management.
vorna_module(daemon_updater
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auto_updater.cc
  DEPS vorna::base vorna::otaclient vorna::version vorna::httpclient vorna::daemon_service
       nlohmann_json::nlohmann_json)
vorna_test(daemon_updater_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auto_updater_test.cc
  DEPS vorna::daemon_updater vorna::labcontrol Threads::Threads)
