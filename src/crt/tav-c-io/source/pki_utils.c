/*
 * Imports certificates and private keys through the platform's Security framework and returns them
 * as Core Foundation arrays. A PEM certificate and key are put into a keychain, and the identity
 * is then looked up from the certificate; a PKCS#12 blob yields its identity from the import
 * result, and a PEM bundle is turned into certificate objects without a keychain. The PEM parser
 * supplies DER bytes where the framework is not given the text itself. One mutex is shared by
 * these three paths around their import steps. The caller owns each returned array and gives it
 * back through the release functions at the end.
 */
#include <tav/io/pki_utils.h>

#include <tav/common/mutex.h>
#include <tav/io/pem.h>

#include <platform/security.h>

#include <string.h>

static struct tav_mutex s_sec_mutex = TAV_MUTEX_INIT;

/* Second attempt for a private key whose format the framework did not recognise: the PEM text is
   decoded here and the DER bytes are imported. It takes no lock itself; the identity import below
   calls it with s_sec_mutex held. */
int tav_import_ecc_key_into_keychain(
    struct tav_allocator *alloc,
    CFAllocatorRef cf_alloc,
    const struct tav_byte_cursor *private_key,
    void *import_keychain) {
    SecKeychainRef keychain = import_keychain;
    struct tav_array_list decoded_key_buffer_list;
    if (tav_pem_objects_init_from_file_contents(&decoded_key_buffer_list, alloc, *private_key)) {
        TAV_LOGF_ERROR(TAV_LS_IO_PKI, "static: Failed to decode PEM private key to DER format.");
        return TAV_OP_ERR;
    }
    /* Stays an error unless one object is imported. */
    int result = TAV_OP_ERR;
    /* The text may hold several blocks, for example EC PARAMETERS ahead of EC PRIVATE KEY. A block
       that cannot be imported is logged and the next one is tried; the first success ends the
       loop. */
    for (size_t i = 0; i < tav_array_list_length(&decoded_key_buffer_list); ++i) {
        struct tav_pem_object *pem_object_ptr = NULL;
        tav_array_list_get_at_ptr(&decoded_key_buffer_list, (void **)&pem_object_ptr, i);
        CFDataRef key_data = CFDataCreate(cf_alloc, pem_object_ptr->data.buffer, (CFIndex)pem_object_ptr->data.len);
        if (key_data == NULL) {
            TAV_LOGF_ERROR(TAV_LS_IO_PKI, "static: error in creating ECC key data system call.");
            continue;
        }
        /* The bytes are bare DER by now, so format and type are named instead of being left to
           detection. The import can write to both variables, so they are set anew for each object. */
        SecExternalFormat format = kSecFormatOpenSSL;
        SecExternalItemType item_type = kSecItemTypePrivateKey;
        SecItemImportExportKeyParameters import_params;
        memset(&import_params, 0, sizeof(import_params));
        import_params.version = SEC_KEY_IMPORT_EXPORT_PARAMS_VERSION;
        import_params.passphrase = NULL; /* empty passphrase */
        OSStatus key_status = SecItemImport(key_data, NULL, &format, &item_type, 0, &import_params, keychain, NULL);
        CFRelease(key_data);
        /* A duplicate means the keychain already has this key, which serves the purpose equally
           well. */
        if (key_status == errSecSuccess || key_status == errSecDuplicateItem) {
            result = TAV_OP_SUCCESS;
            break;
        }
        TAV_LOGF_ERROR(TAV_LS_IO_PKI, "static: error importing ECC private key with OSStatus %d", (int)key_status);
    }
    tav_pem_objects_clean_up(&decoded_key_buffer_list);
    return result;
}

/* The order matters: certificate first, then key, then the lookup that pairs them inside the
   keychain. The array is written to identity only at that last step, so earlier failures leave the
   caller's variable alone. */
int tav_import_public_and_private_keys_to_identity(
    struct tav_allocator *alloc,
    CFAllocatorRef cf_alloc,
    const struct tav_byte_cursor *public_cert_chain,
    const struct tav_byte_cursor *private_key,
    CFArrayRef *identity,
    const struct tav_string *keychain_path) {
    int result = TAV_OP_ERR;
    /* CFDataCreate copies the bytes, and both copies have to be released on each way out. */
    CFDataRef cert_data = CFDataCreate(cf_alloc, public_cert_chain->ptr, (CFIndex)public_cert_chain->len);
    CFDataRef key_data = CFDataCreate(cf_alloc, private_key->ptr, (CFIndex)private_key->len);
    if (cert_data == NULL || key_data == NULL) {
        if (cert_data != NULL) {
            CFRelease(cert_data);
        }
        if (key_data != NULL) {
            CFRelease(key_data);
        }
        return tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
    }
    /* Either the keychain at keychain_path or the default one; in both cases the reference is
       owned here and released at the end. */
    SecKeychainRef import_keychain = NULL;
    if (keychain_path != NULL) {
        OSStatus keychain_status = SecKeychainOpen(tav_string_c_str(keychain_path), &import_keychain);
        if (keychain_status != errSecSuccess) {
            TAV_LOGF_ERROR(
                TAV_LS_IO_PKI,
                "static: error opening keychain \"%s\" with OSStatus %d",
                tav_string_c_str(keychain_path),
                (int)keychain_status);
            /* The mutex is not held yet, so these early exits release by hand and do not jump to
               done. */
            CFRelease(cert_data);
            CFRelease(key_data);
            return TAV_OP_ERR;
        }
        keychain_status = SecKeychainUnlock(import_keychain, 0, "", true);
        if (keychain_status != errSecSuccess) {
            TAV_LOGF_ERROR(
                TAV_LS_IO_PKI,
                "static: error unlocking keychain \"%s\" with OSStatus %d",
                tav_string_c_str(keychain_path),
                (int)keychain_status);
            CFRelease(import_keychain);
            CFRelease(cert_data);
            CFRelease(key_data);
            return TAV_OP_ERR;
        }
    } else {
        OSStatus keychain_status = SecKeychainCopyDefault(&import_keychain);
        if (keychain_status != errSecSuccess) {
            TAV_LOGF_ERROR(
                TAV_LS_IO_PKI, "static: error opening the default keychain with OSStatus %d", (int)keychain_status);
            CFRelease(cert_data);
            CFRelease(key_data);
            return TAV_OP_ERR;
        }
    }

    /* From here on every exit has to pass through done, which unlocks the mutex. */
    tav_mutex_lock(&s_sec_mutex);
    SecExternalFormat format = kSecFormatUnknown;
    SecExternalItemType item_type = kSecItemTypeCertificate;
    SecItemImportExportKeyParameters import_params;
    memset(&import_params, 0, sizeof(import_params));
    import_params.version = SEC_KEY_IMPORT_EXPORT_PARAMS_VERSION;
    import_params.passphrase = NULL; /* empty passphrase */
    /* These start as null because done releases only those that were filled in. */
    CFArrayRef cert_import_output = NULL;
    CFArrayRef key_import_output = NULL;
    SecCertificateRef certificate_ref = NULL;
    SecIdentityRef identity_output = NULL;

    OSStatus cert_status =
        SecItemImport(cert_data, NULL, &format, &item_type, 0, &import_params, import_keychain, &cert_import_output);
    /* A certificate that is already in the keychain is no failure; it takes the separate branch
       further down. */
    if (cert_status != errSecSuccess && cert_status != errSecDuplicateItem) {
        TAV_LOGF_ERROR(TAV_LS_IO_PKI, "static: error importing certificate with OSStatus %d", (int)cert_status);
        tav_raise_error(TAV_IO_FILE_VALIDATION_FAILURE);
        goto done;
    }
    /* The first import may have stored the detected format and type in these variables, so both
       are reset before the key is read. */
    format = kSecFormatUnknown;
    item_type = kSecItemTypePrivateKey;
    OSStatus key_status =
        SecItemImport(key_data, NULL, &format, &item_type, 0, &import_params, import_keychain, &key_import_output);
    /* Only an unknown format leads to the second attempt. Other failures end the import, except a
       duplicate key, which counts as present. */
    if (key_status == errSecUnknownFormat) {
        TAV_LOGF_TRACE(TAV_LS_IO_PKI, "static: error reading private key format, try ECC key format.");
        if (tav_import_ecc_key_into_keychain(alloc, cf_alloc, private_key, import_keychain)) {
            tav_raise_error(TAV_IO_FILE_VALIDATION_FAILURE);
            goto done;
        }
    } else if (key_status != errSecSuccess && key_status != errSecDuplicateItem) {
        TAV_LOGF_ERROR(TAV_LS_IO_PKI, "static: error importing private key with OSStatus %d", (int)key_status);
        tav_raise_error(TAV_IO_FILE_VALIDATION_FAILURE);
        goto done;
    }

    /* The certificate is rebuilt from the PEM text in this case, instead of being taken from the
       import output. */
    if (cert_status == errSecDuplicateItem) {
        TAV_LOGF_INFO(
            TAV_LS_IO_PKI,
            "static: certificate has an existing certificate-key pair that was previously imported into the "
            "Keychain.  Using key from Keychain instead of the one provided.");
        struct tav_array_list cert_chain_list;
        if (tav_pem_objects_init_from_file_contents(&cert_chain_list, alloc, *public_cert_chain)) {
            TAV_LOGF_ERROR(TAV_LS_IO_PKI, "static: decoding certificate PEM failed.");
            goto done;
        }
        /* Index 0 is the first certificate in the text, whatever the variable is called. It exists
           because the parser does not succeed with an empty list. */
        struct tav_pem_object *root_cert_ptr = NULL;
        tav_array_list_get_at_ptr(&cert_chain_list, (void **)&root_cert_ptr, 0);
        CFDataRef root_cert_data = CFDataCreate(cf_alloc, root_cert_ptr->data.buffer, (CFIndex)root_cert_ptr->data.len);
        if (root_cert_data != NULL) {
            certificate_ref = SecCertificateCreateWithData(cf_alloc, root_cert_data);
            CFRelease(root_cert_data);
        }
        tav_pem_objects_clean_up(&cert_chain_list);
    } else if (cert_import_output != NULL && CFArrayGetCount(cert_import_output) > 0) {
        certificate_ref = (SecCertificateRef)CFArrayGetValueAtIndex(cert_import_output, 0);
        /* The array only lends its element. Retaining it gives both branches an owned reference,
           so done can release it in the same way. */
        CFRetain(certificate_ref);
    }

    /* The lookup finds the private key belonging to the certificate in the keychain, which is why
       the key import output is not used for it. A null certificate from either branch ends in the
       validation error. */
    if (certificate_ref != NULL &&
        SecIdentityCreateWithCertificate(import_keychain, certificate_ref, &identity_output) == errSecSuccess) {
        /* The array holds exactly one identity and retains it, so the local reference can still be
           released below. */
        const void *certs[] = {identity_output};
        *identity = CFArrayCreate(cf_alloc, certs, 1, &kCFTypeArrayCallBacks);
        result = *identity != NULL ? TAV_OP_SUCCESS : TAV_OP_ERR;
    } else {
        tav_raise_error(TAV_IO_FILE_VALIDATION_FAILURE);
    }

/* Shared exit for success and failure. The keychain and the two data objects are always set by now
   and need no null check. */
done:
    tav_mutex_unlock(&s_sec_mutex);
    if (identity_output != NULL) {
        CFRelease(identity_output);
    }
    if (certificate_ref != NULL) {
        CFRelease(certificate_ref);
    }
    if (cert_import_output != NULL) {
        CFRelease(cert_import_output);
    }
    if (key_import_output != NULL) {
        CFRelease(key_import_output);
    }
    CFRelease(import_keychain);
    CFRelease(cert_data);
    CFRelease(key_data);
    return result;
}

/* Yields a one-element array with the identity of the first item in the blob. A null password is
   treated as one of length zero. */
int tav_import_pkcs12_to_identity(
    CFAllocatorRef cf_alloc,
    const struct tav_byte_cursor *pkcs12_cursor,
    const struct tav_byte_cursor *password,
    CFArrayRef *identity) {
    CFDataRef pkcs12_data = CFDataCreate(cf_alloc, pkcs12_cursor->ptr, (CFIndex)pkcs12_cursor->len);
    if (pkcs12_data == NULL) {
        return tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
    }
    char password_text[1024];
    size_t password_len = password != NULL ? password->len : 0;
    /* One byte is needed for the terminator, so 1023 bytes is the longest password accepted and
       1024 is refused. */
    if (password_len >= sizeof(password_text)) {
        CFRelease(pkcs12_data);
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (password_len > 0) {
        memcpy(password_text, password->ptr, password_len);
    }
    password_text[password_len] = 0;
    CFStringRef password_ref = CFStringCreateWithCString(cf_alloc, password_text, kCFStringEncodingUTF8);
    /* The string object has its own copy by now, so the plain text is wiped from the stack before
       any other exit can be taken. */
    tav_secure_zero(password_text, sizeof(password_text));
    /* Without callbacks the dictionary does not retain its values, so password_ref has to stay
       alive until the import has returned. */
    CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(cf_alloc, 0, NULL, NULL);
    if (password_ref == NULL || dictionary == NULL) {
        if (password_ref != NULL) {
            CFRelease(password_ref);
        }
        if (dictionary != NULL) {
            CFRelease(dictionary);
        }
        CFRelease(pkcs12_data);
        return tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
    }
    CFDictionaryAddValue(dictionary, kSecImportExportPassphrase, password_ref);

    CFArrayRef items = NULL;
    tav_mutex_lock(&s_sec_mutex);
    OSStatus status = SecPKCS12Import(pkcs12_data, dictionary, &items);
    tav_mutex_unlock(&s_sec_mutex);
    CFRelease(dictionary);
    CFRelease(password_ref);
    CFRelease(pkcs12_data);

    if (status != errSecSuccess) {
        TAV_LOGF_ERROR(TAV_LS_IO_PKI, "static: error importing pkcs#12 certificate OSStatus %d", (int)status);
        return tav_raise_error(TAV_IO_FILE_VALIDATION_FAILURE);
    }
    /* Borrowed from items, so items may be released only after the new array has retained the
       identity. */
    SecIdentityRef identity_ref = NULL;
    if (items != NULL && CFArrayGetCount(items) > 0) {
        CFDictionaryRef item = CFArrayGetValueAtIndex(items, 0);
        identity_ref = (SecIdentityRef)CFDictionaryGetValue(item, kSecImportItemIdentity);
    }
    int result = TAV_OP_SUCCESS;
    if (identity_ref != NULL) {
        const void *certs[] = {identity_ref};
        *identity = CFArrayCreate(cf_alloc, certs, 1, &kCFTypeArrayCallBacks);
        if (*identity == NULL) {
            result = tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
        }
    } else {
        /* A file without an identity would give a context without a client certificate. */
        TAV_LOGF_ERROR(TAV_LS_IO_PKI, "static: pkcs#12 file holds no identity");
        result = tav_raise_error(TAV_IO_FILE_VALIDATION_FAILURE);
    }
    if (items != NULL) {
        CFRelease(items);
    }
    return result;
}

/* Builds an array of certificates in the order of the PEM text. An object that does not become a
   certificate is left out, so the array can be shorter than cert_count. */
int tav_import_trusted_certificates(
    struct tav_allocator *alloc,
    CFAllocatorRef cf_alloc,
    const struct tav_byte_cursor *certificates_blob,
    CFArrayRef *certs) {
    struct tav_array_list certificates;
    if (tav_pem_objects_init_from_file_contents(&certificates, alloc, *certificates_blob)) {
        TAV_LOGF_ERROR(TAV_LS_IO_PKI, "static: decoding CA PEM failed.");
        return TAV_OP_ERR;
    }
    size_t cert_count = tav_array_list_length(&certificates);
    CFMutableArrayRef temp_cert_array = CFArrayCreateMutable(cf_alloc, (CFIndex)cert_count, &kCFTypeArrayCallBacks);
    if (temp_cert_array == NULL) {
        tav_pem_objects_clean_up(&certificates);
        return tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
    }
    tav_mutex_lock(&s_sec_mutex);
    for (size_t i = 0; i < cert_count; ++i) {
        struct tav_pem_object *pem_object_ptr = NULL;
        tav_array_list_get_at_ptr(&certificates, (void **)&pem_object_ptr, i);
        CFDataRef cert_blob = CFDataCreate(cf_alloc, pem_object_ptr->data.buffer, (CFIndex)pem_object_ptr->data.len);
        if (cert_blob == NULL) {
            continue;
        }
        SecCertificateRef certificate_ref = SecCertificateCreateWithData(cf_alloc, cert_blob);
        if (certificate_ref != NULL) {
            CFArrayAppendValue(temp_cert_array, certificate_ref);
            /* The array has retained the certificate, so the reference from its creation is
               dropped to leave the array as owner. */
            CFRelease(certificate_ref);
        }
        CFRelease(cert_blob);
    }
    tav_mutex_unlock(&s_sec_mutex);
    *certs = temp_cert_array;
    tav_pem_objects_clean_up(&certificates);
    return TAV_OP_SUCCESS;
}

/* CFRelease must not be given null, so the check lets callers pass an identity that was never
   created. The caller's own variable is not cleared. */
void tav_release_identity(CFArrayRef identity) {
    if (identity != NULL) {
        CFRelease(identity);
    }
}

/* Counterpart for the array from tav_import_trusted_certificates; releasing it also drops the
   references it holds on its certificates. */
void tav_release_certificates(CFArrayRef certs) {
    if (certs != NULL) {
        CFRelease(certs);
    }
}
