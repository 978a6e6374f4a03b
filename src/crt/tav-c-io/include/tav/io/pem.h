#ifndef TAV_IO_PEM_H
#define TAV_IO_PEM_H
/*
 * PEM text (RFC 7468): sanitising (keep only the blocks) and parsing into typed, base64-decoded
 * objects. Pure functions; decoded bytes are freed with zeroing.
 */
#include <tav/common/array_list.h>
#include <tav/common/byte_buf.h>
#include <tav/common/string.h>
#include <tav/io/io.h>

TAV_EXTERN_C_BEGIN

enum tav_pem_object_type {
    TAV_PEM_TYPE_UNKNOWN = 0,
    TAV_PEM_TYPE_X509_OLD,
    TAV_PEM_TYPE_X509,
    TAV_PEM_TYPE_X509_TRUSTED,
    TAV_PEM_TYPE_X509_REQ_OLD,
    TAV_PEM_TYPE_X509_REQ,
    TAV_PEM_TYPE_X509_CRL,
    TAV_PEM_TYPE_EVP_PKEY,
    TAV_PEM_TYPE_PUBLIC_PKCS8,
    TAV_PEM_TYPE_PRIVATE_RSA_PKCS1,
    TAV_PEM_TYPE_PUBLIC_RSA_PKCS1,
    TAV_PEM_TYPE_PRIVATE_DSA_PKCS1,
    TAV_PEM_TYPE_PUBLIC_DSA_PKCS1,
    TAV_PEM_TYPE_PKCS7,
    TAV_PEM_TYPE_PKCS7_SIGNED_DATA,
    TAV_PEM_TYPE_PRIVATE_PKCS8_ENCRYPTED,
    TAV_PEM_TYPE_PRIVATE_PKCS8,
    TAV_PEM_TYPE_DH_PARAMETERS,
    TAV_PEM_TYPE_DH_PARAMETERS_X942,
    TAV_PEM_TYPE_SSL_SESSION_PARAMETERS,
    TAV_PEM_TYPE_DSA_PARAMETERS,
    TAV_PEM_TYPE_ECDSA_PUBLIC,
    TAV_PEM_TYPE_EC_PARAMETERS,
    TAV_PEM_TYPE_EC_PRIVATE,
    TAV_PEM_TYPE_PARAMETERS,
    TAV_PEM_TYPE_CMS,
    TAV_PEM_TYPE_SM2_PARAMETERS,
};

struct tav_pem_object {
    enum tav_pem_object_type type;
    struct tav_string *type_string;
    struct tav_byte_buf data;
};

/* Keeps only the PEM blocks (each followed by one newline), in place. TAV_ERROR_INVALID_ARGUMENT for
 * an empty buffer or one without any block. */
int tav_sanitize_pem(struct tav_byte_buf *pem, struct tav_allocator *allocator);

/* Fills `pem_objects` (a new list of tav_pem_object, file order). TAV_ERROR_PEM_MALFORMED when no
 * object is found, the text ends inside a block or a body does not decode. */
int tav_pem_objects_init_from_file_contents(
    struct tav_array_list *pem_objects, struct tav_allocator *allocator, struct tav_byte_cursor pem_cursor);
int tav_pem_objects_init_from_file_path(
    struct tav_array_list *pem_objects, struct tav_allocator *allocator, const char *filename);
void tav_pem_objects_clean_up(struct tav_array_list *pem_objects);

TAV_EXTERN_C_END

#endif /* TAV_IO_PEM_H */
