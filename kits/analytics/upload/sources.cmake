# The event uploads: the uploader over the kits' URL session, the upload request, the back-off
# timer and retry handler.
target_sources(orvane_analytics_kit PRIVATE
)
