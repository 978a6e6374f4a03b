/*
 * Satisfies the TLS start and stop calls with empty bodies, keeping no state.
 */
#include "tls_private.h"
void tav_tls_init_static_state(struct tav_allocator *alloc) {
    (void)alloc;
}
void tav_tls_clean_up_static_state(void) {
}
