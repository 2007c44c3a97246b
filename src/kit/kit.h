// The glue every korvex extension module repeats, header-only so that each
// module compiles its own copy and no module links against another.
//
//   #include "kit/kit.h"        // brings nanobind as `nb` and the kit as `kit`
//
// - kit::Spec / kit::Call        argument binding with CPython's arity errors
// - kit::expect_*                exact-type checks with the system's wording
// - kit::def / kit::closure      Python-visible functions (module functions,
//                                factory results named "inner", methods)
// - kit::annotate                declared types as annotation texts
// - kit::import_* / star_import  module attributes bound the way `import`,
//                                `from m import a` and `from m import *` do
// - Call::global                 module-level names looked up at call time
// - kit::with_context            `with cm:` that always exits
// - kit::failure_of / rethrow /  Python errors held as objects, so that a
//   on_failure                   thread the interpreter's shutdown ends never
//                                aborts the process (errors.h)
// - kit::new_exception / raise   the system's own exception classes
// - kit::make_class              Python classes whose methods are kit functions
// - kit::truthy / equals / ...   Python's truth, comparisons, whole numbers,
//                                optional attributes and unpacking (values.h)
// - NB_MODULE                    module initialisation whose errors propagate
//                                unchanged out of the import (module.h)
// - kit::prepare_pytorch_side    triton's native library loaded safely
//                                beside TensorFlow's, or kept out, so that the
//                                frameworks follow in any order (frameworks.h)
#pragma once

#include "kit/args.h"
#include "kit/context.h"
#include "kit/errors.h"
#include "kit/frameworks.h"
#include "kit/function.h"
#include "kit/module.h"
#include "kit/names.h"
#include "kit/values.h"
