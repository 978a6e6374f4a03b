/* The one C locale object of the process. */
#define _GNU_SOURCE
#include <tav/common/c_locale.h>

#include <pthread.h>

static locale_t s_c_locale = (locale_t)0;
static pthread_once_t s_c_locale_once = PTHREAD_ONCE_INIT;

static void s_make_c_locale(void) {
    s_c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
}

locale_t tav_c_locale(void) {
    pthread_once(&s_c_locale_once, s_make_c_locale);
    return s_c_locale;
}
