/* The TLS layer's process-wide state, started and stopped with the I/O library. */
#ifndef TAV_IO_TLS_PRIVATE_H
#define TAV_IO_TLS_PRIVATE_H

#include <tav/common/allocator.h>

void tav_tls_init_static_state(struct tav_allocator *alloc);
void tav_tls_clean_up_static_state(void);

#endif
