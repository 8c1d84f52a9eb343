# The uploads' unit tests join the kit's unit test executable; the uploads against a loopback TLS
# stand-in of the events service are one integration executable.
target_sources(analytics_kit_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/INSNetworkRetryHandlerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../INSTimerActivityTest.cpp
)

orvane_add_test(NAME analytics_upload_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/INSUploadTest.cpp
  LIBS orvane_analytics_kit orvane_test_support
  LABELS integration
  TIMEOUT 90)
