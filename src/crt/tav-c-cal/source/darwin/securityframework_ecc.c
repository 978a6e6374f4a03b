/*
 * Key pairs held by the platform's key objects: the raw material is handed over in its X9.63 import
 * form, and the platform signs and verifies digests.
 */
#include <tav/cal/ecc.h>

#include <tav/common/assert.h>

#include <platform/core_foundation.h>
#include <platform/sec_key.h>

#include <stdio.h>
#include <string.h>

/* The generic pair is the first member, so the record and the pair share one address and one
   release. Either key reference may be NULL, depending on how the pair was made, and signing and
   verifying test the one they need. The record owns one reference to each object it holds. */
struct s_sec_ecc_key_pair {
    struct tav_ecc_key_pair key_pair;
    SecKeyRef priv_key_ref;
    SecKeyRef pub_key_ref;
    CFAllocatorRef cf_allocator;
};

/* One valid point of each curve (its generator), used only while importing a private scalar alone: the
 * import form needs a point, and the coordinates are zeroed again right after. */
static const uint8_t s_p256_placeholder[] = {
    0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5, 0x63, 0xA4, 0x40, 0xF2,
    0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96,
    0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16,
    0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5,
};
/* Laid out like the P-256 table, X then Y without the 0x04 prefix: 48 bytes each, so Y starts at
   offset 48. */
static const uint8_t s_p384_placeholder[] = {
    0xAA, 0x87, 0xCA, 0x22, 0xBE, 0x8B, 0x05, 0x37, 0x8E, 0xB1, 0xC7, 0x1E, 0xF3, 0x20, 0xAD, 0x74,
    0x6E, 0x1D, 0x3B, 0x62, 0x8B, 0xA7, 0x9B, 0x98, 0x59, 0xF7, 0x41, 0xE0, 0x82, 0x54, 0x2A, 0x38,
    0x55, 0x02, 0xF2, 0x5D, 0xBF, 0x55, 0x29, 0x6C, 0x3A, 0x54, 0x5E, 0x38, 0x72, 0x76, 0x0A, 0xB7,
    0x36, 0x17, 0xDE, 0x4A, 0x96, 0x26, 0x2C, 0x6F, 0x5D, 0x9E, 0x98, 0xBF, 0x92, 0x92, 0xDC, 0x29,
    0xF8, 0xF4, 0x1D, 0xBD, 0x28, 0x9A, 0x14, 0x7C, 0xE9, 0xDA, 0x31, 0x13, 0xB5, 0xF0, 0xB8, 0xC0,
    0x0A, 0x60, 0xB1, 0xCE, 0x1D, 0x7E, 0x81, 0x9D, 0x7A, 0x43, 0x1D, 0x7C, 0x90, 0xEA, 0x0E, 0x5F,
};

/* ---- the allocator handed to the platform: runtime memory behind an 8-byte size header ---- */

static void *s_cf_allocate(CFIndex size, CFOptionFlags hint, void *info) {
    (void)hint;
    struct tav_allocator *allocator = info;
    /* Eight bytes more than asked for: a request for 100 bytes acquires 108, and the platform gets
       the address 8 bytes into the block. */
    const size_t total = (size_t)size + sizeof(uint64_t);
    uint8_t *block = tav_mem_acquire(allocator, total);
    const uint64_t header = total;
    memcpy(block, &header, sizeof(header));
    return block + sizeof(uint64_t);
}

static void s_cf_deallocate(void *ptr, void *info) {
    /* Steps back over the header to the address that was really acquired. The offset must match
       the one in s_cf_allocate. */
    tav_mem_release(info, (uint8_t *)ptr - sizeof(uint64_t));
}

static CFIndex s_cf_preferred_size(CFIndex size, CFOptionFlags hint, void *info) {
    (void)hint;
    (void)info;
    /* Counts the header in, in line with what s_cf_allocate really acquires. */
    return size + (CFIndex)sizeof(uint64_t);
}

static CFAllocatorRef s_cf_allocator_new(struct tav_allocator *allocator) {
    /* The context has no retain or release callback for info, so the runtime allocator must
       outlive this platform allocator and everything made from it. */
    CFAllocatorContext context = {
        .version = 0,
        .info = allocator,
        .allocate = s_cf_allocate,
        .deallocate = s_cf_deallocate,
        .preferredSize = s_cf_preferred_size,
    };
    /* The allocator object itself comes from the platform's default allocator; what is later
       created through it comes from the runtime allocator. */
    CFAllocatorRef cf_allocator = CFAllocatorCreate(kCFAllocatorDefault, &context);
    TAV_FATAL_ASSERT(cf_allocator && "creation of cf allocator failed!");
    return cf_allocator;
}

/* ---- key pair record ---- */

static void s_destroy(struct tav_ecc_key_pair *key_pair);

/* Just reports whether a point is held. A pair made from a private scalar alone has an empty
   pub_x, so it gets the error. */
static int s_derive_public_key(struct tav_ecc_key_pair *key_pair) {
    if (key_pair->pub_x.len == 0) {
        return tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
    }
    return TAV_OP_SUCCESS;
}

/* The message is an already computed digest, and the platform returns the signature in DER form.
   Both failure paths and the success path run through the same releases at the end. */
static int s_sign_message(
    const struct tav_ecc_key_pair *key_pair,
    const struct tav_byte_cursor *message,
    struct tav_byte_buf *signature_output) {
    const struct s_sec_ecc_key_pair *self = key_pair->impl;
    /* A pair made from bare public coordinates has no private reference. */
    if (self->priv_key_ref == NULL) {
        return tav_raise_error(TAV_ERROR_CAL_MISSING_REQUIRED_KEY_COMPONENT);
    }
    /* Wraps the caller's bytes without copying them, and the null allocator keeps the platform
       from freeing them. The wrapper is released before returning, so the bytes need to stay valid
       just for this call. */
    CFDataRef digest =
        CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, message->ptr, (CFIndex)message->len, kCFAllocatorNull);
    CFErrorRef error = NULL;
    CFDataRef signature =
        SecKeyCreateSignature(self->priv_key_ref, kSecKeyAlgorithmECDSASignatureDigestX962, digest, &error);
    int result = TAV_OP_SUCCESS;
    /* An error object counts as failure even if a signature came back with it. */
    if (signature == NULL || error != NULL) {
        result = tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
    } else {
        struct tav_byte_cursor sig =
            tav_byte_cursor_from_array(CFDataGetBytePtr(signature), (size_t)CFDataGetLength(signature));
        /* Appends after what the buffer already holds. Free room of
           tav_ecc_key_pair_signature_length bytes is enough for every signature; with too little
           room the finished signature is dropped and an error raised. */
        if (tav_byte_buf_append(signature_output, &sig)) {
            result = tav_raise_error(TAV_ERROR_SHORT_BUFFER);
        }
    }
    if (signature) {
        CFRelease(signature);
    }
    if (error) {
        CFRelease(error);
    }
    CFRelease(digest);
    return result;
}

/* Wraps digest and signature without copying, as signing does, and lets the platform check them
   against the public key. */
static int s_verify_signature(
    const struct tav_ecc_key_pair *key_pair,
    const struct tav_byte_cursor *message,
    const struct tav_byte_cursor *signature) {
    const struct s_sec_ecc_key_pair *self = key_pair->impl;
    /* A pair made from a scalar alone has no public reference, because its true point is not known
       here. */
    if (self->pub_key_ref == NULL) {
        return tav_raise_error(TAV_ERROR_CAL_MISSING_REQUIRED_KEY_COMPONENT);
    }
    CFDataRef digest =
        CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, message->ptr, (CFIndex)message->len, kCFAllocatorNull);
    CFDataRef sig =
        CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, signature->ptr, (CFIndex)signature->len, kCFAllocatorNull);
    CFErrorRef error = NULL;
    const bool valid =
        SecKeyVerifySignature(self->pub_key_ref, kSecKeyAlgorithmECDSASignatureDigestX962, digest, sig, &error);
    /* The error's details are dropped: a malformed signature and one that does not match give the
       caller the same code. */
    if (error) {
        CFRelease(error);
    }
    CFRelease(sig);
    CFRelease(digest);
    return valid ? TAV_OP_SUCCESS : tav_raise_error(TAV_ERROR_CAL_SIGNATURE_VALIDATION_FAILED);
}

static size_t s_signature_length(const struct tav_ecc_key_pair *key_pair) {
    /* Upper bound of the DER form: each integer takes 2 header bytes, a possible leading zero and
       the coordinate, and the sequence around them 2 more. P-256 gives 2 x 32 + 8 = 72, P-384
       gives 104. Real signatures may be shorter. */
    return 2 * tav_ecc_key_coordinate_byte_size_from_curve_name(key_pair->curve_name) + 8;
}

static struct tav_ecc_key_pair_vtable s_vtable = {
    .destroy = s_destroy,
    .derive_pub_key = s_derive_public_key,
    .sign_message = s_sign_message,
    .verify_signature = s_verify_signature,
    .signature_length = s_signature_length,
};

/* Reached through the vtable, and called directly by the creation functions when they fail
   half-way. That is why each reference is tested: a record can arrive here before its keys exist. */
static void s_destroy(struct tav_ecc_key_pair *key_pair) {
    struct s_sec_ecc_key_pair *self = key_pair->impl;
    if (self->pub_key_ref) {
        CFRelease(self->pub_key_ref);
    }
    if (self->priv_key_ref) {
        CFRelease(self->priv_key_ref);
    }
    if (self->cf_allocator) {
        CFRelease(self->cf_allocator);
    }
    /* key_buf owns the bytes; pub_x, pub_y and priv_d merely point into it and must not be cleaned
       up on their own. */
    tav_byte_buf_clean_up_secure(&key_pair->key_buf);
    tav_mem_release(key_pair->allocator, self);
}

/* The zeroed record with its platform allocator; NULL (TAV_ERROR_INVALID_ARGUMENT) for a curve without a
 * coordinate size. */
static struct s_sec_ecc_key_pair *s_record_new(struct tav_allocator *allocator, enum tav_ecc_curve_name curve_name) {
    /* Tested before anything is allocated, so this path has nothing to release. */
    if (tav_ecc_key_coordinate_byte_size_from_curve_name(curve_name) == 0) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    /* Zeroed memory makes the key references NULL and the views empty, which s_destroy and the
       tests for held parts depend on. */
    struct s_sec_ecc_key_pair *self = tav_mem_calloc(allocator, 1, sizeof(struct s_sec_ecc_key_pair));
    self->key_pair.allocator = allocator;
    /* The reference that the caller of the creation function receives. */
    self->key_pair.ref_count = 1;
    self->key_pair.impl = self;
    self->key_pair.curve_name = curve_name;
    self->key_pair.vtable = &s_vtable;
    self->cf_allocator = s_cf_allocator_new(allocator);
    return self;
}

/* A missing cursor or one with a null pointer means "not given" and passes. A given part must have
   exactly the coordinate size, so a 31-byte P-256 value whose leading zero was stripped is
   refused. */
static bool s_wrong_length(const struct tav_byte_cursor *part, size_t size) {
    return part != NULL && part->ptr != NULL && part->len != size;
}

/* Common set-up: key_buf = 0x04 || X || Y (zeros when no point) [|| D], with the views. */
static struct s_sec_ecc_key_pair *s_key_pair_new(
    struct tav_allocator *allocator,
    enum tav_ecc_curve_name curve_name,
    const struct tav_byte_cursor *x,
    const struct tav_byte_cursor *y,
    const struct tav_byte_cursor *d) {
    struct s_sec_ecc_key_pair *self = s_record_new(allocator, curve_name);
    if (self == NULL) {
        return NULL;
    }
    const size_t s = tav_ecc_key_coordinate_byte_size_from_curve_name(curve_name);
    /* Must come before the copies below, which read s bytes from each part whatever its own length
       says. */
    if (s_wrong_length(x, s) || s_wrong_length(y, s) || s_wrong_length(d, s)) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        s_destroy(&self->key_pair);
        return NULL;
    }
    struct tav_ecc_key_pair *kp = &self->key_pair;
    /* Room for the prefix and three parts: 97 bytes for P-256, 145 for P-384. The views point into
       this memory, so the buffer must not be reallocated later. */
    tav_byte_buf_init(&kp->key_buf, allocator, 3 * s + 1);
    tav_byte_buf_write_u8(&kp->key_buf, 0x04);
    /* Both coordinates are needed. With just one of them the point is treated as absent and the
       views stay empty. */
    const bool has_point = x != NULL && x->ptr != NULL && y != NULL && y->ptr != NULL;
    if (has_point) {
        tav_byte_buf_write(&kp->key_buf, x->ptr, s);
        tav_byte_buf_write(&kp->key_buf, y->ptr, s);
        /* For P-256 X starts at offset 1, Y at 33 and D at 65. */
        kp->pub_x = tav_byte_buf_from_array(kp->key_buf.buffer + 1, s);
        kp->pub_y = tav_byte_buf_from_array(kp->key_buf.buffer + 1 + s, s);
    } else {
        /* Keeps D at offset 1 + 2 x s even without a point, so the layout is the same for every
           key. */
        tav_byte_buf_write_u8_n(&kp->key_buf, 0, 2 * s);
    }
    if (d != NULL && d->ptr != NULL) {
        tav_byte_buf_write(&kp->key_buf, d->ptr, s);
        kp->priv_d = tav_byte_buf_from_array(kp->key_buf.buffer + 1 + 2 * s, s);
    }
    return self;
}

/* S_ABSENT adds no entry and leaves the choice to the platform, while S_FALSE writes an explicit
   false. */
enum s_tri { S_ABSENT, S_TRUE, S_FALSE };

/* Attribute set; `size_text` may be NULL (not given). Values are constants or outlive the set. */
static CFMutableDictionaryRef s_attributes(
    struct s_sec_ecc_key_pair *self,
    CFStringRef key_class,
    CFStringRef size_text,
    enum s_tri can_sign,
    enum s_tri can_verify,
    enum s_tri can_derive) {
    /* Room for the key type, class, size and three flags. The NULL callbacks mean the dictionary
       neither retains nor releases its keys and values, so callers release the size text after the
       dictionary. They also make it compare keys by address, which works for the platform's
       constant key objects. */
    CFMutableDictionaryRef attributes = CFDictionaryCreateMutable(self->cf_allocator, 6, NULL, NULL);
    TAV_FATAL_ASSERT(attributes);
    CFDictionaryAddValue(attributes, kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom);
    if (key_class) {
        CFDictionaryAddValue(attributes, kSecAttrKeyClass, key_class);
    }
    if (size_text) {
        CFDictionaryAddValue(attributes, kSecAttrKeySizeInBits, size_text);
    }
    const struct {
        CFStringRef key;
        enum s_tri value;
    } flags[] = {{kSecAttrCanSign, can_sign}, {kSecAttrCanVerify, can_verify}, {kSecAttrCanDerive, can_derive}};
    for (size_t i = 0; i < sizeof(flags) / sizeof(flags[0]); ++i) {
        if (flags[i].value != S_ABSENT) {
            CFDictionaryAddValue(attributes, flags[i].key, flags[i].value == S_TRUE ? kCFBooleanTrue : kCFBooleanFalse);
        }
    }
    return attributes;
}

/* The key size in bits as decimal text: 8 x 32 gives "256", 8 x 48 gives "384". The caller owns
   the returned string. */
static CFStringRef s_size_text(struct s_sec_ecc_key_pair *self) {
    char text[8];
    snprintf(
        text, sizeof(text), "%zu", 8 * tav_ecc_key_coordinate_byte_size_from_curve_name(self->key_pair.curve_name));
    CFStringRef size_text = CFStringCreateWithCString(self->cf_allocator, text, kCFStringEncodingASCII);
    TAV_FATAL_ASSERT(size_text);
    return size_text;
}

/* Imports `key_buf`'s first `len` bytes; NULL when the platform refuses them. */
static SecKeyRef s_import(struct s_sec_ecc_key_pair *self, size_t len, CFDictionaryRef attributes) {
    /* The platform gets its own copy, so key_buf may be changed once the import is done. The
       length decides what is imported: 65 bytes are a P-256 public key, 97 a private one. */
    CFDataRef data = CFDataCreate(self->cf_allocator, self->key_pair.key_buf.buffer, (CFIndex)len);
    TAV_FATAL_ASSERT(data);
    CFErrorRef error = NULL;
    SecKeyRef key = SecKeyCreateWithData(data, attributes, &error);
    CFRelease(data);
    /* Any reported error counts as refusal, and a key returned alongside it is released so that it
       does not leak. Callers raise the error code themselves. */
    if (error) {
        CFRelease(error);
        if (key) {
            CFRelease(key);
        }
        return NULL;
    }
    return key;
}

/* Builds prefix, placeholder point and scalar, imports them as a private key, then removes the
   point. The resulting pair can sign, but has no public reference and no coordinates, so verifying
   and deriving the public key raise errors. */
struct tav_ecc_key_pair *tav_ecc_key_pair_new_from_private_key_impl(
    struct tav_allocator *allocator, enum tav_ecc_curve_name curve_name, const struct tav_byte_cursor *priv_key) {
    TAV_PRECONDITION(priv_key);
    /* Also guards the choice of table below, where every value other than P-256 would select the
       P-384 point. */
    if (curve_name != TAV_CAL_ECDSA_P256 && curve_name != TAV_CAL_ECDSA_P384) {
        tav_raise_error(TAV_ERROR_CAL_UNSUPPORTED_ALGORITHM);
        return NULL;
    }
    const size_t s = tav_ecc_key_coordinate_byte_size_from_curve_name(curve_name);
    const uint8_t *placeholder = curve_name == TAV_CAL_ECDSA_P256 ? s_p256_placeholder : s_p384_placeholder;
    struct tav_byte_cursor x = tav_byte_cursor_from_array(placeholder, s);
    struct tav_byte_cursor y = tav_byte_cursor_from_array(placeholder + s, s);
    struct s_sec_ecc_key_pair *self = s_key_pair_new(allocator, curve_name, &x, &y, priv_key);
    if (self == NULL) {
        return NULL;
    }
    CFStringRef size_text = s_size_text(self);
    CFMutableDictionaryRef attributes = s_attributes(self, kSecAttrKeyClassPrivate, size_text, S_TRUE, S_FALSE, S_TRUE);
    self->priv_key_ref = s_import(self, self->key_pair.key_buf.len, attributes);
    CFRelease(attributes);
    CFRelease(size_text);
    if (self->priv_key_ref == NULL) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        s_destroy(&self->key_pair);
        return NULL;
    }
    /* The placeholder point is not this key's: forget it. */
    tav_secure_zero(self->key_pair.key_buf.buffer + 1, 2 * s);
    /* With length 0 the views read as "no public key"; otherwise callers would be given zeros as
       coordinates. */
    memset(&self->key_pair.pub_x, 0, sizeof(self->key_pair.pub_x));
    memset(&self->key_pair.pub_y, 0, sizeof(self->key_pair.pub_y));
    return &self->key_pair;
}

/* Holds no scalar, so key_buf is filled up to 1 + 2 x s bytes and just these are imported. The
   pair gets a public reference only: it verifies, and signing reports the missing component. */
struct tav_ecc_key_pair *tav_ecc_key_pair_new_from_public_key_impl(
    struct tav_allocator *allocator,
    enum tav_ecc_curve_name curve_name,
    const struct tav_byte_cursor *public_key_x,
    const struct tav_byte_cursor *public_key_y) {
    TAV_PRECONDITION(public_key_x);
    TAV_PRECONDITION(public_key_y);
    struct s_sec_ecc_key_pair *self = s_key_pair_new(allocator, curve_name, public_key_x, public_key_y, NULL);
    if (self == NULL) {
        return NULL;
    }
    CFStringRef size_text = s_size_text(self);
    CFMutableDictionaryRef attributes = s_attributes(self, kSecAttrKeyClassPublic, size_text, S_FALSE, S_TRUE, S_FALSE);
    self->pub_key_ref = s_import(self, self->key_pair.key_buf.len, attributes);
    CFRelease(attributes);
    CFRelease(size_text);
    /* The platform refuses coordinates it cannot take as a key, for example a point that is not on
       the curve. */
    if (self->pub_key_ref == NULL) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        s_destroy(&self->key_pair);
        return NULL;
    }
    return &self->key_pair;
}

/* Lets the platform create the key, then exports it and parses the DER to obtain X, Y and D for
   key_buf. This way a random pair offers the same raw parts as an imported one. Every exit after
   the record is made goes through the label at the end, with ok telling success from failure. */
struct tav_ecc_key_pair *
tav_ecc_key_pair_new_generate_random_impl(struct tav_allocator *allocator, enum tav_ecc_curve_name curve_name) {
    struct s_sec_ecc_key_pair *self = s_record_new(allocator, curve_name);
    if (self == NULL) {
        return NULL;
    }
    CFStringRef size_text = s_size_text(self);
    /* The usage flags are left out, so the platform's own defaults for a new private key apply. */
    CFMutableDictionaryRef attributes =
        s_attributes(self, kSecAttrKeyClassPrivate, size_text, S_ABSENT, S_ABSENT, S_ABSENT);
    CFErrorRef error = NULL;
    CFDataRef exported = NULL;
    struct tav_der_decoder *decoder = NULL;
    bool ok = false;

    self->priv_key_ref = SecKeyCreateRandomKey(attributes, &error);
    if (self->priv_key_ref == NULL || error != NULL) {
        tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
        goto done;
    }
    /* Returns a new reference that the record owns and s_destroy releases. */
    self->pub_key_ref = SecKeyCopyPublicKey(self->priv_key_ref);
    if (SecItemExport(self->priv_key_ref, kSecFormatOpenSSL, 0, NULL, &exported) != errSecSuccess) {
        tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
        goto done;
    }
    /* The decoder works on the exported bytes, and the cursors taken from it refer to them, so the
       export must stay alive until the parts are copied. */
    decoder = tav_der_decoder_new(
        allocator, tav_byte_cursor_from_array(CFDataGetBytePtr(exported), (size_t)CFDataGetLength(exported)));
    if (decoder == NULL) {
        goto done;
    }
    struct tav_byte_cursor x, y, d;
    enum tav_ecc_curve_name der_curve;
    if (tav_der_decoder_load_ecc_key_pair(decoder, &x, &y, &d, &der_curve)) {
        goto done;
    }
    const size_t s = tav_ecc_key_coordinate_byte_size_from_curve_name(der_curve);
    /* An absent part comes back with length 0, so this also catches an export without a point or
       scalar before s bytes are copied from each. */
    if (x.len != s || d.len != s) {
        tav_raise_error(TAV_ERROR_CAL_MISSING_REQUIRED_KEY_COMPONENT);
        goto done;
    }
    struct tav_ecc_key_pair *kp = &self->key_pair;
    /* The curve is taken from the export, so it agrees with the size used for the buffer layout. */
    kp->curve_name = der_curve;
    tav_byte_buf_init(&kp->key_buf, allocator, 3 * s + 1);
    tav_byte_buf_write_u8(&kp->key_buf, 0x04);
    tav_byte_buf_write(&kp->key_buf, x.ptr, s);
    tav_byte_buf_write(&kp->key_buf, y.ptr, s);
    tav_byte_buf_write(&kp->key_buf, d.ptr, s);
    kp->pub_x = tav_byte_buf_from_array(kp->key_buf.buffer + 1, s);
    kp->pub_y = tav_byte_buf_from_array(kp->key_buf.buffer + 1 + s, s);
    kp->priv_d = tav_byte_buf_from_array(kp->key_buf.buffer + 1 + 2 * s, s);
    /* Set after the last step that can fail. Until then, reaching the label destroys the record. */
    ok = true;

done:
    tav_der_decoder_destroy(decoder);
    if (exported) {
        /* The export held the private scalar. */
        tav_secure_zero((void *)CFDataGetBytePtr(exported), (size_t)CFDataGetLength(exported));
        /* The raw parts are in key_buf by now, so nothing refers to the export any more. */
        CFRelease(exported);
    }
    if (error) {
        CFRelease(error);
    }
    /* Attributes before the size text, because the dictionary holds that string without a
       reference of its own. */
    CFRelease(attributes);
    CFRelease(size_text);
    if (!ok) {
        /* Releases whatever was set up so far, including a private key that was created before a
           later step failed. */
        s_destroy(&self->key_pair);
        return NULL;
    }
    return &self->key_pair;
}

/* Accepts private keys with or without a point, and public keys. The parts found in the DER decide
   the attributes and the number of bytes imported, and the curve comes from the DER as well. */
struct tav_ecc_key_pair *
tav_ecc_key_pair_new_from_asn1_impl(struct tav_allocator *allocator, const struct tav_byte_cursor *encoded_keys) {
    TAV_PRECONDITION(encoded_keys);
    struct tav_der_decoder *decoder = tav_der_decoder_new(allocator, *encoded_keys);
    if (decoder == NULL) {
        return NULL;
    }
    struct tav_byte_cursor x, y, d;
    enum tav_ecc_curve_name curve_name;
    if (tav_der_decoder_load_ecc_key_pair(decoder, &x, &y, &d, &curve_name)) {
        tav_der_decoder_destroy(decoder);
        return NULL;
    }
    /* The decoder reports a missing part as an empty cursor. It is passed on as NULL, so that
       s_key_pair_new leaves the matching view empty. */
    const bool has_point = x.len > 0;
    const bool has_scalar = d.len > 0;
    struct s_sec_ecc_key_pair *self =
        s_key_pair_new(allocator, curve_name, has_point ? &x : NULL, has_point ? &y : NULL, has_scalar ? &d : NULL);
    /* Can go on success and failure alike: the parts have been copied into key_buf, and x, y and d
       are used from here on through the two flags only. */
    tav_der_decoder_destroy(decoder);
    if (self == NULL) {
        return NULL;
    }
    const size_t s = tav_ecc_key_coordinate_byte_size_from_curve_name(curve_name);
    struct tav_ecc_key_pair *kp = &self->key_pair;
    if (has_scalar && !has_point) {
        /* The import form needs a point: a scalar-only key gets the curve's placeholder, zeroed again
         * after the import, exactly as for a key made from a scalar. */
        memcpy(
            kp->key_buf.buffer + 1, curve_name == TAV_CAL_ECDSA_P256 ? s_p256_placeholder : s_p384_placeholder, 2 * s);
    }
    /* No size is given, so the platform goes by the data. Verifying is allowed for a private key
       when its real point is known, and left unset when the point is a placeholder. */
    CFMutableDictionaryRef attributes =
        has_scalar ? s_attributes(self, kSecAttrKeyClassPrivate, NULL, S_TRUE, has_point ? S_TRUE : S_ABSENT, S_TRUE)
                   : s_attributes(self, kSecAttrKeyClassPublic, NULL, S_FALSE, S_TRUE, S_ABSENT);
    /* For P-256, 97 bytes with a scalar and 65 without one. */
    self->priv_key_ref = s_import(self, has_scalar ? 3 * s + 1 : 2 * s + 1, attributes);
    CFRelease(attributes);
    /* Done before the result is tested, so the placeholder is gone on the failure path too. The
       views were never set in this case and need no reset. */
    if (has_scalar && !has_point) {
        tav_secure_zero(kp->key_buf.buffer + 1, 2 * s);
    }
    if (self->priv_key_ref == NULL) {
        tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
        s_destroy(kp);
        return NULL;
    }
    /* Skipped for a scalar-only key: pub_key_ref stays NULL, and verifying then raises the missing
       component error, as for a pair made from a bare scalar. */
    if (has_point) {
        self->pub_key_ref = SecKeyCopyPublicKey(self->priv_key_ref);
    }
    return kp;
}
