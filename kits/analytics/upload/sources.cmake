# The event uploads: the uploader over the kits' URL session, the upload request, the back-off
# timer and retry handler.
target_sources(orvane_analytics_kit PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/INSBackoffTimer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/INSNetworkRetryHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/INSUploadOperation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/INSUploader.cpp
)
