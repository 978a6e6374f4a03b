/* Random bytes from the random device. */
#define _GNU_SOURCE
#include <tav/common/device_random.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* Opened once per process by s_init_rand and then shared by all threads; it is not closed here. */
static int s_rand_fd = -1;
static pthread_once_t s_rand_init = PTHREAD_ONCE_INIT;

static void s_init_rand(void) {
    s_rand_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (s_rand_fd == -1) {
        s_rand_fd = open("/dev/urandom", O_RDONLY);
        if (s_rand_fd == -1) {
            fputs("Unable to open the random device\n", stderr);
            abort();
        }
    }
    /* The second open has no O_CLOEXEC, so the flag is set here. Without it the descriptor would
       stay open across exec. */
    if (fcntl(s_rand_fd, F_SETFD, FD_CLOEXEC) == -1) {
        fputs("Unable to set close-on-exec on the random device\n", stderr);
        abort();
    }
}

/* Upper bound of 1 GiB for one read call; longer requests take several rounds of the loop. */
#define S_MAX_READ ((size_t)1 << 30)

/* Appends exactly n bytes or reports failure with len put back, although bytes past len may
   already have been overwritten. */
int tav_device_random_buffer_append(struct tav_byte_buf *output, size_t n) {
    TAV_PRECONDITION(tav_byte_buf_is_valid(output));
    pthread_once(&s_rand_init, s_init_rand);
    /* Subtracting avoids the overflow that len + n could cause. */
    if (output->capacity - output->len < n) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }
    size_t original_len = output->len;
    size_t remaining = n;
    while (remaining > 0) {
        size_t chunk = remaining < S_MAX_READ ? remaining : S_MAX_READ;
        ssize_t got = read(s_rand_fd, output->buffer + output->len, chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        /* End of file counts as failure too; otherwise a read of 0 would loop forever. */
        if (got <= 0) {
            output->len = original_len;
            return tav_raise_error(TAV_ERROR_RANDOM_GEN_FAILED);
        }
        output->len += (size_t)got;
        remaining -= (size_t)got;
    }
    return TAV_OP_SUCCESS;
}

int tav_device_random_buffer(struct tav_byte_buf *output) {
    TAV_PRECONDITION(tav_byte_buf_is_valid(output));
    return tav_device_random_buffer_append(output, output->capacity - output->len);
}

/* Wraps the caller's integer as an empty buffer of n bytes, so filling the remaining capacity sets
   every byte of it. */
static int s_fill(void *out, size_t n) {
    struct tav_byte_buf buf = tav_byte_buf_from_empty_array(out, n);
    return tav_device_random_buffer(&buf);
}

int tav_device_random_u64(uint64_t *output) {
    return s_fill(output, sizeof(*output));
}

int tav_device_random_u32(uint32_t *output) {
    return s_fill(output, sizeof(*output));
}

int tav_device_random_u16(uint16_t *output) {
    return s_fill(output, sizeof(*output));
}

int tav_device_random_u8(uint8_t *output) {
    return s_fill(output, sizeof(*output));
}
