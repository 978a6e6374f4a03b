#ifndef TAV_COMMON_FILE_H
#define TAV_COMMON_FILE_H
/*
 * Files and directories over the POSIX calls: opening with error reporting, reading a whole file,
 * lengths and seeking, directory creation, existence tests, deletion (also recursive), moving, a
 * depth-first directory walk with a callback, a directory iterator, the home directory and
 * directory-separator helpers.
 *
 * Every platform failure is raised through tav_translate_and_raise_io_error(_or) (permission:
 * TAV_ERROR_NO_PERMISSION, missing or invalid path: TAV_ERROR_FILE_INVALID_PATH, too many open
 * files: TAV_ERROR_MAX_FDS_EXCEEDED, disk full: TAV_ERROR_NO_SPACE, directory not empty:
 * TAV_ERROR_DIRECTORY_NOT_EMPTY, else the fallback named per function or TAV_ERROR_SYS_CALL_FAILURE).
 * Streams and descriptors are opened close-on-exec.
 *
 * Thread safety: none of these functions keeps state of its own; they are as safe as the file
 * system operations they perform.
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include <tav/common/allocator.h>
#include <tav/common/byte_buf.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_string;

enum tav_file_type {
    TAV_FILE_TYPE_FILE = 1,
    TAV_FILE_TYPE_SYM_LINK = 2,
    TAV_FILE_TYPE_DIRECTORY = 4,
};

struct tav_directory_entry {
    /* The entry's absolute path as the platform resolves it; empty when resolution fails. */
    struct tav_byte_cursor path;
    /* The walked directory's path (less one trailing "/"), "/" and the entry's name. */
    struct tav_byte_cursor relative_path;
    /* A set of enum tav_file_type bits; none for other kinds. */
    int file_type;
    /* Bytes, for regular files; else 0. */
    int64_t file_size;
};

/* Answers false to stop the walk (which then fails with TAV_ERROR_OPERATION_INTERUPTED). The entry's
 * cursors are valid only during the call. */
typedef bool(tav_on_directory_entry)(const struct tav_directory_entry *entry, void *user_data);

struct tav_directory_iterator;

/* Opens `file_path` with `mode` (close-on-exec). An empty path raises TAV_ERROR_FILE_INVALID_PATH, an
 * empty mode TAV_ERROR_INVALID_ARGUMENT, a failed open the translated error (fallback
 * TAV_ERROR_FILE_OPEN_FAILURE). */
FILE *tav_fopen(const char *file_path, const char *mode);
FILE *tav_fopen_safe(const struct tav_string *file_path, const struct tav_string *mode);

/* Reads a whole file into a new buffer; its length is the file's size and a zero byte (not counted)
 * follows the data. A failure leaves the buffer zeroed. */
int tav_byte_buf_init_from_file(struct tav_byte_buf *out_buf, struct tav_allocator *alloc, const char *filename);
int tav_byte_buf_init_from_file_with_size_hint(
    struct tav_byte_buf *out_buf, struct tav_allocator *alloc, const char *filename, size_t size_hint);

/* TAV_ERROR_INVALID_FILE_HANDLE for a stream without a descriptor. */
int tav_file_get_length(FILE *file, int64_t *length);

/* Fallback TAV_ERROR_STREAM_UNSEEKABLE. */
int tav_fseek(FILE *file, int64_t offset, int whence);

/* An existing directory (or file) at the path counts as success. */
int tav_directory_create(const struct tav_string *dir_path);
/* The path itself (not a link's target) is a directory. */
bool tav_directory_exists(const struct tav_string *dir_path);
/* The path, or a link's target, exists. */
bool tav_path_exists(const struct tav_string *path);
/* A missing path succeeds; without recursion a non-empty directory fails with
 * TAV_ERROR_DIRECTORY_NOT_EMPTY. Recursion leaves symbolic links in place. */
int tav_directory_delete(const struct tav_string *dir_path, bool recursive);
/* A missing file succeeds. */
int tav_file_delete(const struct tav_string *file_path);
int tav_directory_or_file_move(const struct tav_string *from, const struct tav_string *to);

/* Walks the directory in the platform's order, skipping "." and ".."; in recursive mode every entry
 * below a directory is visited before the directory itself. */
int tav_directory_traverse(
    struct tav_allocator *allocator,
    const struct tav_string *path,
    bool recursive,
    tav_on_directory_entry *on_entry,
    void *user_data);

/* A list of the directory's entries (not recursive), the first one current; null on failure. */
struct tav_directory_iterator *
tav_directory_entry_iterator_new(struct tav_allocator *allocator, const struct tav_string *path);
/* Move the current entry; past either end TAV_ERROR_LIST_EMPTY, the position kept. */
int tav_directory_entry_iterator_next(struct tav_directory_iterator *iterator);
int tav_directory_entry_iterator_previous(struct tav_directory_iterator *iterator);
const struct tav_directory_entry *tav_directory_entry_iterator_get_value(const struct tav_directory_iterator *iterator);
void tav_directory_entry_iterator_destroy(struct tav_directory_iterator *iterator);

/* $HOME when set (even empty), else the password database entry of the real user; null with
 * TAV_ERROR_GET_HOME_DIRECTORY_FAILED. */
struct tav_string *tav_get_home_directory(struct tav_allocator *allocator);

char tav_get_platform_directory_separator(void);
bool tav_is_any_directory_separator(char value);
/* Replaces every "/" and "\" in place with the platform separator. */
void tav_normalize_directory_separator(struct tav_byte_buf *path);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_FILE_H */
