#ifndef TAV_HTTP_PRIVATE_HPACK_HEADER_FIELD_H
#define TAV_HTTP_PRIVATE_HPACK_HEADER_FIELD_H
/*
 * The HTTP vocabulary the HTTP/2 codec (HPACK, frames, decoder) shares with the rest of the HTTP
 * library: error codes, log subjects, header names, the header record and its container, and the
 * lower-case token test.
 */
#include <tav/http/http.h>
#include <tav/http/request_response.h>
#include <tav/http/strutil.h>

#endif /* TAV_HTTP_PRIVATE_HPACK_HEADER_FIELD_H */
