/* object_map.h - the public C interface of the object map library: the
 * object model records, the library state `gvar` and the exported operations.
 *
 * The library keeps no locks: the host must serialise every call into it,
 * including the bus callback of its own client, and must call
 * object_map_library_initialize before anything else. */
#ifndef OBJECT_MAP_H
#define OBJECT_MAP_H

#include <stdint.h>

#include <json-c/json.h>
/* Lua's own lua.h has no C++ guard (Debian adds one, OpenWrt does not): C++
 * hosts must see its functions with C linkage. */
#ifdef __cplusplus
extern "C" {
#endif
#include <lua.h>
#ifdef __cplusplus
}
#endif

#include "ipc_helper.h"
#include "utils.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OBJECT_MAP_API __attribute__((visibility("default")))

/* json-c type codes carried by data_item.type. */
#define OM_TYPE_NULL 0
#define OM_TYPE_BOOLEAN 1
#define OM_TYPE_DOUBLE 2
#define OM_TYPE_INT 3
#define OM_TYPE_OBJECT 4
#define OM_TYPE_ARRAY 5
#define OM_TYPE_STRING 6

/* Output data type classes: 1 boolean, 10 and 11 floating, any other code
 * a signed 64-bit integer. */
#define OM_DATA_TYPE_BOOL 1
#define OM_DATA_TYPE_FLOAT 10
#define OM_DATA_TYPE_DOUBLE 11

#define OBJECT_MAP_MAGIC 0x11223344u

/* Circular doubly linked list link; an empty head points to itself. */
typedef struct om_list {
    struct om_list *next;
    struct om_list *prev;
} om_list;

/* A typed value cell: raw tag values and the two value cells of outputs. */
typedef struct data_item {
    int32_t type;      /* json-c type code */
    uint8_t fresh;     /* raw cells: the tag came in the message being processed */
    union {
        uint8_t b;     /* boolean, 0 or 1 */
        double d;
        int64_t i;
        char *s;       /* owned copy */
    } v;
} data_item;

/* One output data point of a service. */
typedef struct output_item {
    char *id;
    char *name;
    int32_t report_type;  /* 0 periodic, 2 change, 3 crossing, other: none */
    int32_t data_type;
    int32_t len;
    double threashold;
    float k;
    float b;
    char *desc;           /* raw tag name or Lua expression */
    uint8_t has_scale;
    uint8_t is_expression;
    uint8_t updated;
    data_item value;
    data_item prev_value;
} output_item;

/* One service template: a single zero-filled block of `size` bytes holding
 * this header and `output_count` inline output items. A service instance is
 * a byte copy of its template block. */
typedef struct service_cfg {
    char *identifier;
    const char *name;          /* owned copy, or the shared text "unknown" */
    int32_t report_period;     /* ms */
    int32_t direction;         /* 0 service call, 1 service read */
    int32_t size;
    int32_t op_ref_keys_cnt;
    char **op_ref_keys;
    char *script;
    lua_State *luast;
    hash_intptr *upvalue_index;
    hash_intptr *data_items;   /* instances only */
    uint64_t last_report_ms;
    int32_t output_count;
    output_item outputs[];
} service_cfg;

/* One object template. */
typedef struct object_cfg {
    om_list link;              /* membership in gvar.objects; first member */
    char *object_id;
    const char *name;          /* owned copy, or the shared text "unknown" */
    int32_t service_count;
    service_cfg **services;
} object_cfg;

/* One device binding. */
typedef struct device_cfg {
    char *sn;
    char *template_id;
} device_cfg;

/* The value of an instance_cache entry. */
typedef struct instance_holder {
    service_cfg *instance;
} instance_holder;

/* The whole state of the library. */
typedef struct object_map_state {
    uint32_t magic;
    om_list objects;
    int32_t object_count;
    int32_t device_count;
    device_cfg *devices;
    ipc_session *ipc;
    const char *board_sn;
    hash_intptr *instance_cache;
    hash_intptr *write_cache;
} object_map_state;

OBJECT_MAP_API extern object_map_state gvar;

/* Lifecycle. */
OBJECT_MAP_API void object_map_library_initialize(ipc_session *ipc);
OBJECT_MAP_API int object_mqtt_client_init(object_map_state *state);
OBJECT_MAP_API int mqtt_handle_recv_msg(void *state, ipc_message *msg);

/* Data. */
OBJECT_MAP_API int object_map_library_update_value(const char *sn, const char *tid,
                                                   const char *sid, json_object *tags);
OBJECT_MAP_API int process_object_data(object_map_state *state, const char *sn,
                                       const char *tid, const char *sid, json_object *tags);
/* Parameter write: sends one "write_data" message with every point of
 * `params` translated to its raw tag. 1 when done (also when there was
 * nothing to send), -1 on failure (nothing sent). The caller keeps ownership
 * of `params` and its values: the library takes its own reference to every
 * value it places in the message and releases only those, so the caller
 * releases what it passed, after the call, as usual. */
OBJECT_MAP_API int object_map_write_obj_data(const char *sn, const char *service, int mi,
                                             json_object *params);
OBJECT_MAP_API int process_write_object_data(object_map_state *state, const char *sn,
                                             const char *service, int mi, json_object *params);
/* Service call: sends "service_call" with `param` (direction 0) or
 * "service_read" without it (direction 1) and returns 1; -1 on failure; any
 * other direction is returned and nothing is sent. The caller keeps
 * ownership of `param` (which may be null): the library takes its own
 * reference for the message and the caller still releases what it passed. */
OBJECT_MAP_API int object_map_handle_service_call(const char *sn, const char *service, int mi,
                                                  json_object *param);
OBJECT_MAP_API int report_object_data(object_map_state *state, service_cfg *instance,
                                      const char *sn);
OBJECT_MAP_API json_object *gen_report_json_data(output_item *item);

/* Lookup. */
OBJECT_MAP_API object_cfg *object_map_find_obj_by_id(const char *template_id);
OBJECT_MAP_API const char *object_map_find_obj_id_by_sn(object_map_state *state, const char *sn);
OBJECT_MAP_API service_cfg *find_service_object(object_map_state *state, const char *template_id,
                                                const char *service_id);

/* Loading and expressions. */
OBJECT_MAP_API int load_objects_cfg(object_map_state *state, const char *path);
OBJECT_MAP_API int load_nodes_items(object_map_state *state, const char *path);
OBJECT_MAP_API int isValidVariable(const char *text);
OBJECT_MAP_API int isValidVariableChar(int ch);
OBJECT_MAP_API int isLuaKeyword(const char *text);
OBJECT_MAP_API void extractVariables(const char *expression, char ***list, int *count);
OBJECT_MAP_API void freeVariables(char **list, int count);
OBJECT_MAP_API void insertString(char ***list, int *count, const char *name);
OBJECT_MAP_API void build_luaexp(object_map_state *state);
OBJECT_MAP_API void lua_upvalues_update(object_map_state *state, service_cfg *instance);
OBJECT_MAP_API int script_lua_upvalue_exec(object_map_state *state, service_cfg *instance,
                                           output_item *item);

#ifdef __cplusplus
}
#endif

#endif
