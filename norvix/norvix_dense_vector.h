// The vector and matrix library: containers, views, formulas, reductions and routines.
#pragma once

#include "norvix/norvix_error.h"
#include "norvix/norvix_storage.h"
#include "norvix/norvix_views.h"
#include "norvix/norvix_vector.h"
#include "norvix/norvix_matrix.h"
#include "norvix/norvix_kernels.h"
#include "norvix/norvix_expr.h"
#include "norvix/norvix_reduce.h"
#include "norvix/norvix_routines.h"
