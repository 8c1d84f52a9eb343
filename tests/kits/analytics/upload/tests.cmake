# The uploads against a loopback TLS stand-in of the events service.
