# The core services kivCli carries in its own build (compiled with KIV_CLIENT_BUILD=1, not loaded from
# libkiv): configuration, logger and its printf-style front end, install paths, time texts, pipe
# packets, event types, path helper, whole-file reads.
set(KIV_CLIENT_CORE_SOURCES
  ${CMAKE_SOURCE_DIR}/core/kivConfig.cpp
  ${CMAKE_SOURCE_DIR}/core/Logger.cpp
  ${CMAKE_SOURCE_DIR}/core/kivLogFormat.cpp
  ${CMAKE_SOURCE_DIR}/core/platformCheck.cpp
  ${CMAKE_SOURCE_DIR}/core/kivUtilsTime.cpp
  ${CMAKE_SOURCE_DIR}/core/kivMsgInfra.cpp
  ${CMAKE_SOURCE_DIR}/core/kivEventType.cpp
  ${CMAKE_SOURCE_DIR}/core/kivPath.cpp
  ${CMAKE_SOURCE_DIR}/core/kivFile.cpp)
