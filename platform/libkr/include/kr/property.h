/*
 * libkr: the device's property service.
 *
 * Properties are (key, value) text pairs kept in one store file that survives restarts. The file
 * is named by the environment variable KR_PROPERTY_STORE; without it (or when it is empty) the
 * service uses the store on the data partition chosen when the library is built, by default
 * "/data/property/kr.store". A store that does not exist yet is empty.
 *
 * Every update is atomic and durable: concurrent writers from any number of processes are
 * serialised, and a writer killed at any moment leaves either the old or the new store. Readers
 * take no lock and never see a half-written store. A store path that is a symbolic link names the
 * file it points to: that file is updated, and every name of it takes the same lock. A writer
 * waits for another one at most KR_PROPERTY_LOCK_WAIT_MS milliseconds (environment variable,
 * 10000 when not set), then fails.
 *
 * What the store accepts:
 *   key    1 to KR_PROPERTY_KEY_LEN_MAX bytes, no control character (0x00-0x1f, 0x7f), no '='
 *   value  0 to KR_PROPERTY_VALUE_LEN_MAX bytes, no control character
 * so a value always fits a KR_PROPERTY_VALUE_MAX buffer with its NUL. A store never grows past
 * 16 MiB: an update that would make it larger is refused.
 *
 * A store edited by other means is read as far as it can be: lines with CR LF ends, a last line
 * without its line feed, keys out of order and repeated keys (the last line wins) are taken, and
 * only lines that hold no valid property are left out. Such a store is reported once per process
 * on standard error, naming the file; the next property_set keeps the whole file beside it, as
 * "<store>.damaged" or, when that exists, "<store>.damaged.1", ".2" and so on, before it writes the
 * store anew. A store that cannot be read at all (no permission, not a regular file, a loop of
 * links) reads as empty, is reported the same way and is never replaced. A lock file
 * "<store>.lock" that is not a regular file makes every property_set fail at once (EIO).
 */
#ifndef KR_PROPERTY_H
#define KR_PROPERTY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Size of a value buffer for property_get, NUL included. */
#define KR_PROPERTY_VALUE_MAX 92
/* Longest value the store accepts, in bytes. */
#define KR_PROPERTY_VALUE_LEN_MAX (KR_PROPERTY_VALUE_MAX - 1)
/* Longest key the store accepts, in bytes. */
#define KR_PROPERTY_KEY_LEN_MAX 255

/* Called once per property by property_list, in the store's key order. */
typedef void (*kr_property_fn)(const char *key, const char *value, void *cookie);

/*
 * Copies the value of key into value (a buffer of KR_PROPERTY_VALUE_MAX bytes), or, when the key
 * is not set, default_value cut to KR_PROPERTY_VALUE_LEN_MAX bytes (a null default_value is the
 * empty text). The buffer always ends up NUL-terminated. Returns the length of the text copied,
 * or -1 when value is null.
 */
int property_get(const char *key, char *value, const char *default_value);

/*
 * Sets key to value. Returns 0 once the new store is on disk; -1 with errno set when the key or
 * value is refused (EINVAL), the store would grow too large (EFBIG), another writer held the
 * lock too long (ETIMEDOUT) or the store cannot be read or written. Every failure but EINVAL is
 * also described on standard error; the store is then unchanged.
 */
int property_set(const char *key, const char *value);

/*
 * Calls fn(key, value, cookie) for every property before it returns. Returns 0 when the store was
 * read (a missing store is an empty one), -1 when it could not be read at all (fn is then never
 * called) or fn is null.
 */
int property_list(kr_property_fn fn, void *cookie);

#ifdef __cplusplus
}
#endif

#endif /* KR_PROPERTY_H */
