// load_object_cfg.cpp - template and binding loaders, expression analysis.
// PLACEHOLDER bodies: replaced by the loader implementation.
#include "object_map.h"
#include "load_object_cfg.h"

json_object *json_parse_strict(const char *) { return nullptr; }
const char *get_json_value_string(json_object *, const char *) { return nullptr; }
int get_json_value_int(json_object *, const char *, int32_t *) { return 0; }
int get_json_value_double(json_object *, const char *, double *) { return 0; }

extern "C" {
int load_objects_cfg(object_map_state *, const char *) { return -1; }
int load_nodes_items(object_map_state *, const char *) { return -1; }
int isValidVariable(const char *) { return 0; }
int isValidVariableChar(int) { return 0; }
int isLuaKeyword(const char *) { return 0; }
void extractVariables(const char *, char ***list, int *count) { *list = nullptr; *count = 0; }
void freeVariables(char **, int) {}
void insertString(char ***, int *, const char *) {}
}
