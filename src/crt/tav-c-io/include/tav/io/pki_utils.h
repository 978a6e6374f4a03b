#ifndef TAV_IO_PKI_UTILS_H
#define TAV_IO_PKI_UTILS_H
/*
 * Turning PEM or PKCS#12 material into the platform objects a TLS context needs: an identity (a
 * one-element array) and an array of trusted CA certificates. Imports are serialised by one
 * process-wide lock; nothing is written to disk.
 */
#include <tav/common/byte_buf.h>
#include <tav/common/string.h>
#include <tav/io/io.h>

#include <platform/core_foundation.h>

TAV_EXTERN_C_BEGIN

/* -1 on failure: TAV_IO_FILE_VALIDATION_FAILURE for rejected material, TAV_ERROR_SYS_CALL_FAILURE
 * when platform objects cannot be made. */
int tav_import_public_and_private_keys_to_identity(
    struct tav_allocator *alloc,
    CFAllocatorRef cf_alloc,
    const struct tav_byte_cursor *public_cert_chain,
    const struct tav_byte_cursor *private_key,
    CFArrayRef *identity,
    const struct tav_string *keychain_path);
int tav_import_ecc_key_into_keychain(
    struct tav_allocator *alloc,
    CFAllocatorRef cf_alloc,
    const struct tav_byte_cursor *private_key,
    void *import_keychain);
/* A file that yields no identity fails with TAV_IO_FILE_VALIDATION_FAILURE. */
int tav_import_pkcs12_to_identity(
    CFAllocatorRef cf_alloc,
    const struct tav_byte_cursor *pkcs12_cursor,
    const struct tav_byte_cursor *password,
    CFArrayRef *identity);
int tav_import_trusted_certificates(
    struct tav_allocator *alloc,
    CFAllocatorRef cf_alloc,
    const struct tav_byte_cursor *certificates_blob,
    CFArrayRef *certs);
void tav_release_identity(CFArrayRef identity);
void tav_release_certificates(CFArrayRef certs);

TAV_EXTERN_C_END

#endif /* TAV_IO_PKI_UTILS_H */
