/*
 * Wraps POSIX file and directory calls and turns errno into the library's errors. Whole-file reads
 * open through tav_fopen, which checks its arguments and passes them on to tav_fopen_safe. The
 * directory functions for deletion and iteration rest on s_traverse, a walk that hands entries to
 * a callback: recursive deletion removes them in the callback, while the iterator copies them into
 * a list to step through later. The remaining functions query or change single paths, find the
 * home directory and normalise separators.
 */
#define _GNU_SOURCE
#include <tav/common/file.h>

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <tav/common/environment.h>
#include <tav/common/error.h>
#include <tav/common/logging.h>
#include <tav/common/string.h>

#include <tav/common/intrusive_list.h>

/* Opening. ------------------------------------------------------------------------------------- */

FILE *tav_fopen(const char *file_path, const char *mode) {
    if (file_path == NULL || *file_path == '\0') {
        TAV_LOGF_ERROR(TAV_LS_COMMON_IO, "static: Failed to open file. path is empty");
        tav_raise_error(TAV_ERROR_FILE_INVALID_PATH);
        return NULL;
    }
    if (mode == NULL || *mode == '\0') {
        TAV_LOGF_ERROR(TAV_LS_COMMON_IO, "static: Failed to open file. mode is empty");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    /* Temporary copies, since tav_fopen_safe takes library strings; they are not needed once the
       file is open. */
    struct tav_string *path_string = tav_string_new_from_c_str(tav_default_allocator(), file_path);
    struct tav_string *mode_string = tav_string_new_from_c_str(tav_default_allocator(), mode);
    FILE *file = tav_fopen_safe(path_string, mode_string);
    tav_string_destroy(mode_string);
    tav_string_destroy(path_string);
    return file;
}

FILE *tav_fopen_safe(const struct tav_string *file_path, const struct tav_string *mode) {
    /* "e" asks for O_CLOEXEC; the rest of the mode is passed as given. */
    char mode_cloexec[16];
    /* For "rb" this gives "rbe". A mode of 15 characters or more does not fit into 16 bytes with
       the added letter and the terminator, so it is used as given, without the flag. */
    int printed = snprintf(mode_cloexec, sizeof(mode_cloexec), "%se", tav_string_c_str(mode));
    const char *open_mode =
        (printed > 0 && (size_t)printed < sizeof(mode_cloexec)) ? mode_cloexec : tav_string_c_str(mode);

    FILE *file = fopen(tav_string_c_str(file_path), open_mode);
    if (file == NULL) {
        /* Saved at once, as the calls that follow may change errno before it is logged. */
        int errno_value = errno;
        tav_translate_and_raise_io_error_or(errno_value, TAV_ERROR_FILE_OPEN_FAILURE);
        int tav_error = tav_last_error();
        TAV_LOGF_ERROR(
            TAV_LS_COMMON_IO,
            "static: Failed to open file. path:'%s' mode:'%s' errno:%d tav-error:%d(%s)",
            tav_string_c_str(file_path),
            tav_string_c_str(mode),
            errno_value,
            tav_error,
            tav_error_name(tav_error));
    }
    return file;
}

/* Whole-file reads. ---------------------------------------------------------------------------- */

#define S_MIN_FILE_GROWTH 32
#define S_MAX_FILE_GROWTH 4096

/* Reads until end of file; the size is just a starting capacity, because it can be wrong: files
   under /proc on Linux often report 0 bytes yet have contents. On success the caller owns the
   buffer and must clean it up. */
static int s_byte_buf_init_from_file(
    struct tav_byte_buf *out_buf, struct tav_allocator *alloc, const char *filename, bool use_hint, size_t size_hint) {

    /* Zeroed first, so the error path can clean it up even when it was not yet initialised. */
    memset(out_buf, 0, sizeof(*out_buf));
    FILE *fp = tav_fopen(filename, "rb");
    if (fp == NULL) {
        return -1;
    }

    size_t capacity = size_hint;
    if (!use_hint) {
        int64_t length = 0;
        if (tav_file_get_length(fp, &length)) {
            TAV_LOGF_ERROR(
                TAV_LS_COMMON_IO,
                "static: Failed to get file length. file:'%s' error:%s",
                filename,
                tav_error_name(tav_last_error()));
            goto error;
        }
        /* Keeps the + 1 below from wrapping to 0. */
        if ((uint64_t)length >= SIZE_MAX) {
            tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
            TAV_LOGF_ERROR(
                TAV_LS_COMMON_IO,
                "static: File too large to read into memory. file:'%s' error:%s",
                filename,
                tav_error_name(tav_last_error()));
            goto error;
        }
        /* The extra byte lets a 100-byte file finish without growing: 100 bytes go into a buffer
           of 101, the next read finds end of file, and the closing zero takes the last place. */
        capacity = (size_t)length + 1;
    }

    if (tav_byte_buf_init(out_buf, alloc, capacity)) {
        goto error;
    }

    for (;;) {
        /* A full buffer must grow before the read, since asking fread for 0 bytes returns 0 and
           would look like a failure. The step is the current length within limits: 10 bytes grow
           by 32, 1000 by 1000 and 10000 by 4096. */
        if (out_buf->len == out_buf->capacity) {
            size_t additional = out_buf->len;
            if (additional < S_MIN_FILE_GROWTH) {
                additional = S_MIN_FILE_GROWTH;
            } else if (additional > S_MAX_FILE_GROWTH) {
                additional = S_MAX_FILE_GROWTH;
            }
            if (tav_byte_buf_reserve_relative(out_buf, additional)) {
                TAV_LOGF_ERROR(TAV_LS_COMMON_IO, "static: Failed to grow buffer for file:'%s'", filename);
                goto error;
            }
        }
        size_t space = out_buf->capacity - out_buf->len;
        size_t bytes_read = fread(out_buf->buffer + out_buf->len, 1, space, fp);
        out_buf->len += bytes_read;
        /* A short read is not taken as the end; a read of nothing settles whether this is end of
           file or an error. */
        if (bytes_read == 0) {
            if (feof(fp)) {
                break;
            }
            int errno_value = ferror(fp) ? errno : 0;
            tav_translate_and_raise_io_error_or(errno_value, TAV_ERROR_FILE_READ_FAILURE);
            TAV_LOGF_ERROR(
                TAV_LS_COMMON_IO,
                "static: Failed reading file:'%s' errno:%d tav-error:%s",
                filename,
                errno_value,
                tav_error_name(tav_last_error()));
            goto error;
        }
    }

    /* A zero byte after the data, not counted, so the contents read as text. */
    if (out_buf->len == out_buf->capacity && tav_byte_buf_reserve_relative(out_buf, 1)) {
        goto error;
    }
    out_buf->buffer[out_buf->len] = 0;
    fclose(fp);
    return 0;

error:
    fclose(fp);
    tav_byte_buf_clean_up_secure(out_buf);
    return -1;
}

int tav_byte_buf_init_from_file(struct tav_byte_buf *out_buf, struct tav_allocator *alloc, const char *filename) {
    return s_byte_buf_init_from_file(out_buf, alloc, filename, false, 0);
}

/* Skips the length query. The hint is a starting capacity and not a limit: if it is too small, or
   0, the buffer grows while reading. */
int tav_byte_buf_init_from_file_with_size_hint(
    struct tav_byte_buf *out_buf, struct tav_allocator *alloc, const char *filename, size_t size_hint) {
    return s_byte_buf_init_from_file(out_buf, alloc, filename, true, size_hint);
}

/* Asks through the descriptor, so the stream's position does not move. Bytes still waiting in the
   stream's write buffer are not counted. */
int tav_file_get_length(FILE *file, int64_t *length) {
    int fd = fileno(file);
    if (fd == -1) {
        return tav_raise_error(TAV_ERROR_INVALID_FILE_HANDLE);
    }
    struct stat file_stats;
    if (fstat(fd, &file_stats)) {
        return tav_translate_and_raise_io_error(errno);
    }
    *length = (int64_t)file_stats.st_size;
    return 0;
}

int tav_fseek(FILE *file, int64_t offset, int whence) {
    if (fseeko(file, (off_t)offset, whence)) {
        return tav_translate_and_raise_io_error_or(errno, TAV_ERROR_STREAM_UNSEEKABLE);
    }
    return 0;
}

/* Paths. --------------------------------------------------------------------------------------- */

int tav_directory_create(const struct tav_string *dir_path) {
    /* An entry that already exists counts as success. Missing parents are not created, and the
       process umask narrows the 0777. */
    if (mkdir(tav_string_c_str(dir_path), 0777) && errno != EEXIST) {
        return tav_translate_and_raise_io_error(errno);
    }
    return 0;
}

/* lstat does not follow a final link, so a symbolic link to a directory gives false. */
bool tav_directory_exists(const struct tav_string *dir_path) {
    struct stat dir_info;
    return lstat(tav_string_c_str(dir_path), &dir_info) == 0 && S_ISDIR(dir_info.st_mode);
}

/* stat follows links, so a link whose target is gone gives false. */
bool tav_path_exists(const struct tav_string *path) {
    struct stat path_info;
    return stat(tav_string_c_str(path), &path_info) == 0;
}

/* A file that is already gone counts as deleted. */
int tav_file_delete(const struct tav_string *file_path) {
    if (unlink(tav_string_c_str(file_path)) && errno != ENOENT) {
        return tav_translate_and_raise_io_error(errno);
    }
    return 0;
}

/* rename does not copy, so a move to another file system fails; an existing file at the target is
   replaced. */
int tav_directory_or_file_move(const struct tav_string *from, const struct tav_string *to) {
    if (rename(tav_string_c_str(from), tav_string_c_str(to))) {
        return tav_translate_and_raise_io_error(errno);
    }
    return 0;
}

/* Directory walk. ------------------------------------------------------------------------------ */

static int s_traverse(
    struct tav_allocator *allocator,
    struct tav_byte_cursor path,
    bool recursive,
    tav_on_directory_entry *on_entry,
    void *user_data);

/* Builds "<base>/<name>" with a terminating zero that the length does not count. */
static int s_build_relative_path(struct tav_byte_buf *relative_path, struct tav_byte_cursor base, const char *name) {

    /* The buffer is reused from entry to entry, so the text of the previous one is lost here. */
    relative_path->len = 0;
    struct tav_byte_cursor name_cursor = tav_byte_cursor_from_c_str(name);
    if (tav_byte_buf_append_dynamic(relative_path, &base) || tav_byte_buf_append_byte_dynamic(relative_path, '/') ||
        tav_byte_buf_append_dynamic(relative_path, &name_cursor) ||
        tav_byte_buf_append_byte_dynamic(relative_path, 0)) {
        return -1;
    }
    /* Takes the zero back out of the length but leaves it in storage, where lstat, realpath and
       s_delete_entry rely on it. For "/tmp" and "a" the length is 6 and 7 bytes are in use. */
    relative_path->len -= 1;
    return 0;
}

/* Reports a directory after its contents when recursive, so a callback can remove it once they are
   gone. Links are examined with lstat and not entered, so a link back up the tree causes no loop.
   The paths in an entry are valid during the callback and no longer. A callback returns false to
   stop, which surfaces as TAV_ERROR_OPERATION_INTERUPTED. */
static int s_traverse(
    struct tav_allocator *allocator,
    struct tav_byte_cursor path,
    bool recursive,
    tav_on_directory_entry *on_entry,
    void *user_data) {

    /* A zero-terminated copy of the path for the platform. */
    struct tav_byte_buf path_text;
    tav_byte_buf_init(&path_text, allocator, path.len + 1);
    tav_byte_buf_append_dynamic(&path_text, &path);
    tav_byte_buf_append_byte_dynamic(&path_text, 0);

    DIR *dir = opendir((const char *)path_text.buffer);
    if (dir == NULL) {
        /* Saved before the clean-up, which may change errno. */
        int errno_value = errno;
        tav_byte_buf_clean_up(&path_text);
        return tav_translate_and_raise_io_error(errno_value);
    }

    struct tav_byte_cursor base = path;
    /* Drops one trailing slash, so "/tmp/" yields "/tmp/a" and not "/tmp//a". A lone "/" stays as
       it is. */
    if (base.len > 1 && base.ptr[base.len - 1] == '/') {
        base.len -= 1;
    }

    struct tav_byte_buf relative_path;
    tav_byte_buf_init(&relative_path, allocator, base.len + 64);

    int result = 0;
    struct dirent *dirent = NULL;
    errno = 0;
    while ((dirent = readdir(dir)) != NULL) {
        /* These name the directory itself and its parent; entering them would keep the recursion
           from ending. */
        if (strcmp(dirent->d_name, ".") == 0 || strcmp(dirent->d_name, "..") == 0) {
            continue;
        }
        if (s_build_relative_path(&relative_path, base, dirent->d_name)) {
            result = -1;
            break;
        }
        const char *relative_text = (const char *)relative_path.buffer;

        struct stat entry_stats;
        /* An entry that cannot be examined, such as one removed since readdir returned it, is
           skipped and the walk goes on. */
        if (lstat(relative_text, &entry_stats)) {
            continue;
        }

        struct tav_directory_entry entry = {
            .relative_path = tav_byte_cursor_from_buf(&relative_path),
            .file_type = 0,
            .file_size = 0,
        };
        /* Sockets, pipes and devices match none of these branches; they keep file_type 0 and are
           still reported. */
        if (S_ISREG(entry_stats.st_mode)) {
            entry.file_type |= TAV_FILE_TYPE_FILE;
            entry.file_size = (int64_t)entry_stats.st_size;
        } else if (S_ISLNK(entry_stats.st_mode)) {
            entry.file_type |= TAV_FILE_TYPE_SYM_LINK;
        } else if (S_ISDIR(entry_stats.st_mode)) {
            entry.file_type |= TAV_FILE_TYPE_DIRECTORY;
        }

        /* realpath allocates the result with malloc, so it is released with free, on the error
           path too. For a link it names the target and not the link, which is why deletion works
           on the relative path. */
        char *resolved_path = realpath(relative_text, NULL);
        entry.path = tav_byte_cursor_from_c_str(resolved_path);

        if (recursive && (entry.file_type & TAV_FILE_TYPE_DIRECTORY)) {
            /* The nested walk builds its paths in a buffer of its own, so this entry's relative
               path is still intact when it returns. */
            if (s_traverse(allocator, entry.relative_path, recursive, on_entry, user_data)) {
                /* A callback that asked to stop is not called again. After another failure the
                   directory itself is still reported, the answer is ignored, and the inner error
                   is put back in case the callback raised one of its own. */
                if (tav_last_error() != TAV_ERROR_OPERATION_INTERUPTED) {
                    int inner_error = tav_last_error();
                    (void)on_entry(&entry, user_data);
                    tav_restore_error(inner_error);
                }
                free(resolved_path);
                result = -1;
                break;
            }
        }

        bool keep_going = on_entry(&entry, user_data);
        free(resolved_path);
        if (!keep_going) {
            result = tav_raise_error(TAV_ERROR_OPERATION_INTERUPTED);
            break;
        }
    }

    closedir(dir);
    tav_byte_buf_clean_up(&relative_path);
    tav_byte_buf_clean_up(&path_text);
    return result;
}

int tav_directory_traverse(
    struct tav_allocator *allocator,
    const struct tav_string *path,
    bool recursive,
    tav_on_directory_entry *on_entry,
    void *user_data) {
    return s_traverse(allocator, tav_byte_cursor_from_string(path), recursive, on_entry, user_data);
}

/* Deletion. ------------------------------------------------------------------------------------ */

static bool s_delete_entry(const struct tav_directory_entry *entry, void *user_data) {
    (void)user_data;
    /* The relative path is zero-terminated in the walk's storage. */
    const char *path = (const char *)entry->relative_path.ptr;
    if (entry->file_type & TAV_FILE_TYPE_FILE) {
        /* ENOENT means that something else removed the file first, which is as good as deleting
           it. */
        if (unlink(path) && errno != ENOENT) {
            tav_translate_and_raise_io_error(errno);
            return false;
        }
    } else if (entry->file_type & TAV_FILE_TYPE_DIRECTORY) {
        struct stat dir_info;
        /* Examined again because the directory may have changed since the walk looked at it; one
           that is gone by now is passed over. */
        if (lstat(path, &dir_info) == 0 && S_ISDIR(dir_info.st_mode) && rmdir(path)) {
            tav_translate_and_raise_io_error(errno);
            return false;
        }
    }
    return true;
}

int tav_directory_delete(const struct tav_string *dir_path, bool recursive) {
    struct stat dir_info;
    /* A path that is missing, or is not itself a directory, gives success with nothing removed. */
    if (lstat(tav_string_c_str(dir_path), &dir_info) || !S_ISDIR(dir_info.st_mode)) {
        return 0;
    }
    if (recursive) {
        if (tav_directory_traverse(tav_default_allocator(), dir_path, true, s_delete_entry, NULL)) {
            if (tav_last_error() == TAV_ERROR_FILE_INVALID_PATH) {
                /* Success should not leave the walk's error behind for a caller that reads
                   tav_last_error later. */
                tav_reset_error();
                return 0;
            }
            return -1;
        }
    }
    /* The walk reports what lies below dir_path but not dir_path itself, so that is removed here.
       Without recursion this fails unless the directory is empty. */
    if (rmdir(tav_string_c_str(dir_path))) {
        return tav_translate_and_raise_io_error(errno);
    }
    return 0;
}

/* Directory iterator. -------------------------------------------------------------------------- */

struct s_directory_entry_copy {
    /* Embedded link, from which TAV_ILIST_CONTAINER gets back to the whole copy. */
    struct tav_ilist_node node;
    /* Its cursors point into the two buffers below, so it is valid as long as they are. */
    struct tav_directory_entry entry;
    struct tav_byte_buf path;
    struct tav_byte_buf relative_path;
};

struct tav_directory_iterator {
    struct tav_allocator *allocator;
    struct tav_ilist entries;
    /* NULL when the directory had no entries. */
    struct tav_ilist_node *current;
};

/* The walk reuses and frees the text behind an entry, so both paths are copied into buffers that
   live with the list node. */
static bool s_copy_entry(const struct tav_directory_entry *entry, void *user_data) {
    struct tav_directory_iterator *iterator = user_data;
    struct s_directory_entry_copy *copy = tav_mem_calloc(iterator->allocator, 1, sizeof(struct s_directory_entry_copy));
    tav_byte_buf_init_copy_from_cursor(&copy->path, iterator->allocator, entry->path);
    tav_byte_buf_init_copy_from_cursor(&copy->relative_path, iterator->allocator, entry->relative_path);
    /* Copies the plain fields, and the old cursors with them. The cursors are redirected
       afterwards; in the other order they would point back into the walk's storage. */
    copy->entry = *entry;
    copy->entry.path = tav_byte_cursor_from_buf(&copy->path);
    copy->entry.relative_path = tav_byte_cursor_from_buf(&copy->relative_path);
    tav_ilist_push_back(&iterator->entries, &copy->node);
    return true;
}

/* Reads the whole directory up front, one level deep, so later changes on disk do not show. The
   iterator starts on the first entry; an empty directory still gives an iterator, whose value is
   NULL. The caller destroys it. */
struct tav_directory_iterator *
tav_directory_entry_iterator_new(struct tav_allocator *allocator, const struct tav_string *path) {
    struct tav_directory_iterator *iterator = tav_mem_calloc(allocator, 1, sizeof(struct tav_directory_iterator));
    iterator->allocator = allocator;
    tav_ilist_init(&iterator->entries);
    if (tav_directory_traverse(allocator, path, false, s_copy_entry, iterator)) {
        /* Also frees the entries copied before the walk failed. */
        tav_directory_entry_iterator_destroy(iterator);
        return NULL;
    }
    iterator->current = tav_ilist_empty(&iterator->entries) ? NULL : tav_ilist_front(&iterator->entries);
    return iterator;
}

/* At the last entry this raises TAV_ERROR_LIST_EMPTY and stays there, so a loop uses the current
   value first and then steps. */
int tav_directory_entry_iterator_next(struct tav_directory_iterator *iterator) {
    if (iterator->current == NULL || iterator->current->next == tav_ilist_end(&iterator->entries)) {
        return tav_raise_error(TAV_ERROR_LIST_EMPTY);
    }
    iterator->current = iterator->current->next;
    return 0;
}

/* Stops at the first entry in the same way. The list's head is a marker with no entry around it,
   so current must not move onto it. */
int tav_directory_entry_iterator_previous(struct tav_directory_iterator *iterator) {
    if (iterator->current == NULL || iterator->current->prev == &iterator->entries.head) {
        return tav_raise_error(TAV_ERROR_LIST_EMPTY);
    }
    iterator->current = iterator->current->prev;
    return 0;
}

/* The entry belongs to the iterator and goes away with it. */
const struct tav_directory_entry *
tav_directory_entry_iterator_get_value(const struct tav_directory_iterator *iterator) {
    if (iterator->current == NULL) {
        return NULL;
    }
    return &TAV_ILIST_CONTAINER(iterator->current, struct s_directory_entry_copy, node)->entry;
}

void tav_directory_entry_iterator_destroy(struct tav_directory_iterator *iterator) {
    if (iterator == NULL) {
        return;
    }
    while (!tav_ilist_empty(&iterator->entries)) {
        /* The node lies inside the copy, so it leaves the list before the copy's memory is
           released. */
        struct tav_ilist_node *node = tav_ilist_pop_front(&iterator->entries);
        struct s_directory_entry_copy *copy = TAV_ILIST_CONTAINER(node, struct s_directory_entry_copy, node);
        tav_byte_buf_clean_up(&copy->path);
        tav_byte_buf_clean_up(&copy->relative_path);
        tav_mem_release(iterator->allocator, copy);
    }
    tav_mem_release(iterator->allocator, iterator);
}

/* Home directory and separators. --------------------------------------------------------------- */

#define S_PASSWD_BUFFER_START 1024
#define S_PASSWD_ATTEMPTS 5

/* Prefers the HOME variable and falls back to the user database. The caller owns the returned
   string. */
struct tav_string *tav_get_home_directory(struct tav_allocator *allocator) {
    struct tav_string *home_env_name = tav_string_new_from_c_str(allocator, "HOME");
    struct tav_string *home_value = NULL;
    int env_result = tav_get_environment_value(allocator, home_env_name, &home_value);
    tav_string_destroy(home_env_name);
    if (env_result == 0 && home_value != NULL) {
        return home_value;
    }

    size_t buffer_size = S_PASSWD_BUFFER_START;
    /* Tries 1024, 2048, 4096, 8192 and 16384 bytes. Just ERANGE, meaning that the buffer was too
       small, leads to another attempt; other failures end the search at once. */
    for (int attempt = 0; attempt < S_PASSWD_ATTEMPTS; ++attempt, buffer_size *= 2) {
        char *buffer = tav_mem_acquire(allocator, buffer_size);
        struct passwd pwd;
        struct passwd *found = NULL;
        int status = getpwuid_r(getuid(), &pwd, buffer, buffer_size, &found);
        if (status == ERANGE) {
            tav_mem_release(allocator, buffer);
            continue;
        }
        struct tav_string *home = NULL;
        if (status == 0 && found != NULL && found->pw_dir != NULL && found->pw_dir[0] != '\0') {
            /* pw_dir points into the buffer, so the text is copied before the buffer is released. */
            home = tav_string_new_from_c_str(allocator, found->pw_dir);
        }
        tav_mem_release(allocator, buffer);
        if (home == NULL) {
            tav_raise_error(TAV_ERROR_GET_HOME_DIRECTORY_FAILED);
        }
        return home;
    }
    tav_raise_error(TAV_ERROR_GET_HOME_DIRECTORY_FAILED);
    return NULL;
}

char tav_get_platform_directory_separator(void) {
    return '/';
}

/* Accepts both styles, although a backslash is an ordinary file name character on POSIX systems. */
bool tav_is_any_directory_separator(char value) {
    return value == '/' || value == '\\';
}

/* Rewrites in place, one byte for one byte, so the length stays the same: a\b/c becomes a/b/c. */
void tav_normalize_directory_separator(struct tav_byte_buf *path) {
    char separator = tav_get_platform_directory_separator();
    for (size_t i = 0; i < path->len; ++i) {
        if (tav_is_any_directory_separator((char)path->buffer[i])) {
            path->buffer[i] = (uint8_t)separator;
        }
    }
}
