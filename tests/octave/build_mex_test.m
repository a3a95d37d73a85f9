% tools/build_mex.m, the build without CMake, makes a working brindal.

%!test
%! root = fullfile(fileparts(which('run_octave_tests')), '..', '..');
%! addpath(fullfile(root, 'tools'));
%! out = tempname();
%! unwind_protect
%!   assert(strcmp(build_mex('brindal', 'outdir', out), out));
%!   assert(exist(fullfile(out, ['brindal.' mexext()]), 'file') > 0);
%!   assert(exist(fullfile(out, 'brindal.m'), 'file') > 0);
%!   addpath(out);
%!   assert(strcmp(fileparts(which('brindal')), out), which('brindal'));
%!   [sums, counter] = brindal(2, 2, 1, 0, 2, 0, [0 1 2; 2.5 2 1], 10 * (0:5)' + (0:4), 0, 2);
%!   assert(sums, [38 78 73 113]);
%!   assert(counter, 24);
%!   brindal();
%! unwind_protect_cleanup
%!   clear brindal
%!   rmpath(out);
%!   confirm_recursive_rmdir(false, 'local');
%!   if exist(out, 'dir')
%!     rmdir(out, 's');
%!   end
%! end_unwind_protect

%!error <no module named nope> build_mex('nope')
