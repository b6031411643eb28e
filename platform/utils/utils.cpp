// PLACEHOLDER: replaced by the utility stand-in.
#include "utils.h"
#include <cstdlib>
extern "C" {
const char *get_board_sn(void) { return "GW0001"; }
char *uci_read_config_string(const char *) { return nullptr; }
int my_timer_create(void) { return -1; }
int my_timer_set(int, int, int) { return -1; }
char *read_file_data(const char *) { return nullptr; }
int check_buffer_left(char **, int *, int, int) { return -1; }
int datatype_char2enum(const char *) { return 10; }
uint64_t uptime_stamp_ms(void) { return 0; }
int hash_intptr_addptr(hash_intptr **, const char *, int, void *) { return -1; }
int hash_intptr_findptr(hash_intptr *, const char *, int, void **) { return -1; }
int hash_intptr_addint(hash_intptr **, const char *, int, int) { return -1; }
int hash_intptr_findint(hash_intptr *, const char *, int, int *) { return -1; }
void hash_intptr_removeall(hash_intptr **m) { *m = nullptr; }
}
