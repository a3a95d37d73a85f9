// MEX gateway of brindal: checks the host's arrays, hands them to the core
// (brindal_core.h) and keeps the one persistent cache of the loaded module.
//
//   sums = brindal(start_level, num_levels, max_slope, first_offset,
//                  num_offsets, first_column, positions, samples, reset,
//                  num_strips)
//   [sums, counter] = brindal(...)   also the fill-list count after the call
//   brindal()                        releases the cache
//
// Every check runs before anything is allocated or any cell is touched, so
// an error (which does not return: the host unwinds out of mexFunction)
// leaves the cache exactly as it was and holds nothing that could leak.
#include "mex.h"

#include "brindal_core.h"

#if defined(MEXFUNCTION_LINKAGE)
#define BRINDAL_ENTRY MEXFUNCTION_LINKAGE
#elif defined(_WIN32)
#define BRINDAL_ENTRY extern "C" __declspec(dllexport)
#else
#define BRINDAL_ENTRY extern "C" __attribute__((visibility("default")))
#endif

namespace {

enum {
  IN_START_LEVEL,
  IN_NUM_LEVELS,
  IN_MAX_SLOPE,
  IN_FIRST_OFFSET,
  IN_NUM_OFFSETS,
  IN_FIRST_COLUMN,
  IN_POSITIONS,
  IN_SAMPLES,
  IN_RESET,
  IN_NUM_STRIPS,
  IN_COUNT
};
enum { OUT_SUMS, OUT_COUNTER, OUT_COUNT };

const char *const kInputNames[IN_COUNT] = {"start_level",  "num_levels", "max_slope", "first_offset",
                                           "num_offsets",  "first_column", "positions", "samples",
                                           "reset",        "num_strips"};

// The module's persistent state: no cache until the first computing call.
sweep_cache g_cache = {};

// The host's allocator.  Blocks stay per-call (and the host frees them if
// the call fails) until the core has all five and makes them persistent.
void *mex_allocate(std::size_t bytes) { return mxMalloc(bytes); }
void *mex_allocate_zeroed(std::size_t count, std::size_t size) { return mxCalloc(count, size); }
void mex_make_persistent(void *block) { mexMakeMemoryPersistent(block); }
void mex_release(void *block) { mxFree(block); }
const sweep_allocator kMexAllocator = {mex_allocate, mex_allocate_zeroed, mex_make_persistent, mex_release};

// Runs when the host unloads the module (clear brindal, exit).
void release_cache_at_exit() { free_sweep_cache(&g_cache, &kMexAllocator); }

void raise(const sweep_error &err) { mexErrMsgIdAndTxt(sweep_status_id(err.status), "%s", err.message); }

bool is_real_scalar(const mxArray *a) {
  return (mxIsNumeric(a) || mxIsLogical(a)) && !mxIsComplex(a) && !mxIsSparse(a) &&
         mxGetNumberOfElements(a) == 1;
}

bool is_real_double_matrix(const mxArray *a) {
  return mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a) && mxGetNumberOfDimensions(a) == 2;
}

}  // namespace

BRINDAL_ENTRY void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  mexAtExit(release_cache_at_exit);
  sweep_error err = {};

  // The release call: no inputs and no outputs.
  if (nrhs == 0 && nlhs == 0) {
    free_sweep_cache(&g_cache, &kMexAllocator);
    return;
  }

  if (nrhs != IN_COUNT) {
    sweep_fail(&err, SWEEP_NARGIN,
               "a computing call takes %d inputs (got %d); brindal() with no inputs and no outputs "
               "releases the cache.",
               IN_COUNT, nrhs);
    raise(err);
    return;
  }
  if (nlhs > OUT_COUNT) {
    sweep_fail(&err, SWEEP_NARGOUT, "at most %d outputs, [sums, counter] (got %d).", OUT_COUNT, nlhs);
    raise(err);
    return;
  }
  for (int i = 0; i < IN_COUNT; ++i) {
    if (i == IN_POSITIONS || i == IN_SAMPLES) {
      if (!is_real_double_matrix(prhs[i])) {
        sweep_fail(&err, SWEEP_NOT_REAL_MATRIX,
                   "input %d (%s) must be a real double matrix (2-D, not sparse, not complex).", i + 1,
                   kInputNames[i]);
        raise(err);
        return;
      }
    } else if (!is_real_scalar(prhs[i])) {
      sweep_fail(&err, SWEEP_NOT_SCALAR, "input %d (%s) must be a real numeric or logical scalar.", i + 1,
                 kInputNames[i]);
      raise(err);
      return;
    }
  }

  sweep_inputs in;
  in.start_level = mxGetScalar(prhs[IN_START_LEVEL]);
  in.num_levels = mxGetScalar(prhs[IN_NUM_LEVELS]);
  in.max_slope = mxGetScalar(prhs[IN_MAX_SLOPE]);
  in.first_offset = mxGetScalar(prhs[IN_FIRST_OFFSET]);
  in.num_offsets = mxGetScalar(prhs[IN_NUM_OFFSETS]);
  in.first_column = mxGetScalar(prhs[IN_FIRST_COLUMN]);
  in.positions = mxGetPr(prhs[IN_POSITIONS]);
  in.rows_positions = mxGetM(prhs[IN_POSITIONS]);
  in.cols_positions = mxGetN(prhs[IN_POSITIONS]);
  in.samples = mxGetPr(prhs[IN_SAMPLES]);
  in.rows_samples = mxGetM(prhs[IN_SAMPLES]);
  in.cols_samples = mxGetN(prhs[IN_SAMPLES]);
  in.reset = mxGetScalar(prhs[IN_RESET]);
  in.num_strips = mxGetScalar(prhs[IN_NUM_STRIPS]);

  sweep_call call;
  if (sweep_prepare(&in, &g_cache, &call, &err) != SWEEP_OK) {
    raise(err);
    return;
  }

  // A new matrix is all zeros: the sums start from 0.0.
  plhs[OUT_SUMS] = mxCreateDoubleMatrix(1, static_cast<mwSize>(call.n), mxREAL);
  if (g_cache.calculated == nullptr && new_sweep_cache(&g_cache, &kMexAllocator, &call.sizing, &err) != SWEEP_OK) {
    raise(err);
    return;
  }
  sweep_compute(&call, &g_cache, mxGetPr(plhs[OUT_SUMS]));
  if (call.reset) reset_sweep_cache(&g_cache);
  if (nlhs > OUT_COUNTER) plhs[OUT_COUNTER] = mxCreateDoubleScalar(static_cast<double>(g_cache.counter));
}
