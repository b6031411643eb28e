/* utils.h - the gateway utility library: board serial, UCI options, timers,
 * file reading, string-keyed maps, buffer growth, data type codes, uptime. */
#ifndef GW_UTILS_H
#define GW_UTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Gateway serial number. Never null; computed once and valid for the life of
 * the process. Taken from $GW_BOARD_SN, else the first line of
 * /etc/gw_board_sn, else the host name. */
const char *get_board_sn(void);

/* Reads "package.section.option" from the UCI file named after the package in
 * $GW_UCI_DIR (default /etc/config). A section is named by its name or as
 * "@type[N]". Returns a heap copy the caller frees, or null when absent. */
char *uci_read_config_string(const char *key);
/* Why the calling thread's last uci_read_config_string gave null because
 * the file is malformed: the text it logged ("malformed uci file PATH line
 * N: CAUSE"), copied into buf and cut to size - 1. Its length; 0 (and "")
 * when the file parsed or could not be read, -1 for a null buf. The fault of
 * a file is logged once, however often it is read, until it parses again. */
int uci_last_read_error(char *buf, int size);

/* A select()-able timer (a timerfd). Returns the descriptor, or a value <= 0
 * on failure. */
int my_timer_create(void);

/* Arms the timer. mode: MY_TIMER_ONESHOT (1) fires once after ms,
 * MY_TIMER_PERIODIC (2) fires every ms milliseconds. Returns 0 or -1. */
#define MY_TIMER_ONESHOT 1
#define MY_TIMER_PERIODIC 2
int my_timer_set(int timer, int mode, int ms);

/* Whole file as a NUL-terminated heap buffer (free() it), or null. */
char *read_file_data(const char *path);

/* Makes sure at least `need` bytes are free behind `used` bytes of *buf,
 * growing it (contents kept) and updating *buf and *cap. Starts from a null
 * buffer with capacity 0. Returns >= 0 on success, < 0 when out of memory
 * (the buffer then stays valid for free()). */
int check_buffer_left(char **buf, int *cap, int used, int need);

/* Data type code of a template "data_type" text:
 *   "bool" 1, "int8" 2, "uint8" 3, "int16" 4, "uint16" 5, "int32" 6,
 *   "uint32" 7, "int64" 8, "uint64" 9, "float" 10, "double" 11,
 *   "string" 12; any other text 0 (an integer class code). */
int datatype_char2enum(const char *text);

/* Milliseconds since boot (CLOCK_BOOTTIME), never decreasing. */
uint64_t uptime_stamp_ms(void);

/* String-keyed maps with pointer or int values. A null handle is an empty
 * map; the first insertion creates the map and stores its handle through the
 * given address. Keys are any bytes, compared over keylen; the map copies the
 * key. Adding an existing key replaces its value. */
typedef struct hash_intptr hash_intptr;

int hash_intptr_addptr(hash_intptr **map, const char *key, int keylen, void *value);
/* Sets *slot to the stored pointer when found; returns >= 0 found, < 0 absent. */
int hash_intptr_findptr(hash_intptr *map, const char *key, int keylen, void **slot);
int hash_intptr_addint(hash_intptr **map, const char *key, int keylen, int value);
/* Sets *slot when found; returns >= 0 found, < 0 absent. */
int hash_intptr_findint(hash_intptr *map, const char *key, int keylen, int *slot);
/* Releases the map and its entries (not what pointer values point to) and
 * nulls the handle. */
void hash_intptr_removeall(hash_intptr **map);

#ifdef __cplusplus
}
#endif

#endif
