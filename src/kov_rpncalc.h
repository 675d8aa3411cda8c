/*
 * kov_rpncalc.h: the RPN expression engine: parsing expressions into node
 * lists, evaluating them on a stack, and the compact form in which a
 * COMPUTE data source stores its expression inside its definition.
 */
#ifndef KOV_RPNCALC_H
#define KOV_RPNCALC_H

#include <stdint.h>

#include "kov.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One node of a parsed expression. */
typedef struct rpn_node_t {
    int op;
    double val;
    long var_index;
    double *history;
    long stride;
    long var_step;
} rpn_node_t;

/* One element of the stored form: 4 bytes. */
typedef struct rpn_compact_t {
    int8_t op;
    int8_t reserved;
    int16_t arg;
} rpn_compact_t;

/* The stored form as it lies in the params area of a COMPUTE source. */
typedef struct rpn_cdefds_t {
    rpn_compact_t el[20];
} rpn_cdefds_t;

/* Prints a stored expression as text; the caller frees *str. */
KOV_EXPORT int rpn_compact2str(const rpn_cdefds_t *rpnc, const ds_def_t *ds_def, char **str);

#ifdef __cplusplus
}
#endif

#endif
