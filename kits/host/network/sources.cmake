# The kits' network layer (URL building, multipart bodies, pinning, the URL session, the client).
target_sources(orvane_kit_host PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CRKHTTPHeaders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CRKURLSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CRKURLSessionConfiguration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CRKURLSessionDataTask.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CRKURLSessionDownloadTask.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CRKURLSessionTask.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HSTCertificatePinner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HSTFileOutputStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HSTMultipartMimeStreamEncoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HSTNetworkClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HSTNetworkOperation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HSTNetworkResponseHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HSTRootCertificates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HSTSDKConstants.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HSTURLBuilder.cpp
)
