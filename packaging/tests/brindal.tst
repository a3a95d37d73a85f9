## Tests of the installed brindal module: `test brindal` or `pkg test torvan`.
## Every test starts by releasing the cache that an earlier call left.

%!shared samples, positions
%! samples = 10 * (0:5)' + (0:4);     # element (r, c) is 10 r + c
%! positions = [0 1 2; 2.5 2 1];      # two paths of three knots

%!test
%! ## the worked example: path 0 at offset 0 is (0 + 1)/2 + (1 + 12)/2 = 7
%! ## over strip 0 plus (12 + 13)/2 + (13 + 24)/2 = 31 over strip 1
%! brindal ();
%! unwind_protect
%!   [sums, counter] = brindal (2, 2, 1, 0, 2, 0, positions, samples, 0, 2);
%!   assert (sums, [38 78 73 113]);
%!   assert (counter, 24);
%!   ## the same call again is answered from the cache: nothing is filled
%!   [sums, counter] = brindal (2, 2, 1, 0, 2, 0, positions, samples, 0, 2);
%!   assert (sums, [38 78 73 113]);
%!   assert (counter, 24);
%!   ## reset: the same sums, then every stored piece is cleared
%!   [sums, counter] = brindal (2, 2, 1, 0, 2, 0, positions, samples, 1, 2);
%!   assert (sums, [38 78 73 113]);
%!   assert (counter, 0);
%!   [~, counter] = brindal (2, 2, 1, 0, 2, 0, positions, samples, 0, 2);
%!   assert (counter, 24);
%! unwind_protect_cleanup
%!   brindal ();
%! end_unwind_protect

%!test
%! ## stored pieces are not keyed by the samples: new samples need a reset
%! ## (or a release) first
%! brindal ();
%! unwind_protect
%!   sums = brindal (2, 2, 1, 0, 2, 0, positions, samples, 0, 2);
%!   stale = brindal (2, 2, 1, 0, 2, 0, positions, 2 * samples, 1, 2);
%!   assert (stale, sums);
%!   fresh = brindal (2, 2, 1, 0, 2, 0, positions, 2 * samples, 0, 2);
%!   assert (fresh, 2 * sums);
%! unwind_protect_cleanup
%!   brindal ();
%! end_unwind_protect

%!test
%! ## a constant image: a whole strip of 2^(num_levels - 1) column steps
%! ## integrates to that many times the constant, whatever the rows
%! brindal ();
%! unwind_protect
%!   sums = brindal (3, 3, 1, 0, 3, 0, [1 2 3; 4 4 4], 3 * ones (8, 9), 1, 2);
%!   assert (sums, 2 * 4 * 3 * ones (1, 6));
%! unwind_protect_cleanup
%!   brindal ();
%! end_unwind_protect

%!test
%! ## samples equal to the column index c: the step from column c to c + 1
%! ## is c + 1/2, and strip 0 starts at first_column
%! brindal ();
%! unwind_protect
%!   col = repmat (0:9, 6, 1);
%!   sums = brindal (2, 2, 1, 0, 1, 1, [2 3 3], col, 1, 2);
%!   assert (sums, sum ((1:4) + 0.5));
%! unwind_protect_cleanup
%!   brindal ();
%! end_unwind_protect

%!test
%! ## samples equal to the row index: a flat path at row p and offset d gives
%! ## 2 steps x 2 strips x (p + d); the offset runs fastest in the output
%! brindal ();
%! unwind_protect
%!   row = repmat ((0:7)', 1, 5);
%!   sums = brindal (2, 2, 1, 1, 2, 0, [1 1 1; 3 3 3], row, 1, 2);
%!   assert (sums, 4 * [1+1, 1+2, 3+1, 3+2]);
%! unwind_protect_cleanup
%!   brindal ();
%! end_unwind_protect

%!test
%! ## no paths or no offsets: 1 x 0; a single knot: no strip, zeros
%! brindal ();
%! unwind_protect
%!   assert (size (brindal (2, 2, 1, 0, 0, 0, positions, samples, 1, 2)), [1 0]);
%!   assert (size (brindal (2, 2, 1, 0, 2, 0, zeros (0, 3), samples, 1, 2)), [1 0]);
%!   assert (brindal (2, 2, 1, 0, 2, 0, [1; 2], samples, 1, 2), zeros (1, 4));
%! unwind_protect_cleanup
%!   brindal ();
%! end_unwind_protect

%!test
%! ## a cache lives until it is released: another num_strips is refused
%! ## while it exists, and accepted after brindal() or clear brindal
%! brindal ();
%! unwind_protect
%!   brindal (2, 2, 1, 0, 2, 0, positions, samples, 0, 2);
%!   fail ("brindal (2, 2, 1, 0, 2, 0, positions, samples, 0, 3)", "brindal\\(\\)");
%!   brindal ();
%!   [sums, counter] = brindal (2, 2, 1, 0, 2, 0, positions, samples, 0, 3);
%!   assert (sums, [38 78 73 113]);
%!   assert (counter, 24);
%!   clear brindal
%!   [~, counter] = brindal (2, 2, 1, 0, 2, 0, positions, samples, 0, 2);
%!   assert (counter, 24);
%! unwind_protect_cleanup
%!   brindal ();
%! end_unwind_protect

%!error id=brindal:nargin brindal (1, 2, 3)
%!error id=brindal:nargout [a, b, c] = brindal (2, 2, 1, 0, 2, 0, [0 1 2], ones (6, 5), 1, 2)
%!error id=brindal:badLevels brindal (3, 2, 1, 0, 2, 0, [0 1 2], ones (6, 5), 1, 2)
%!error id=brindal:notRealMatrix brindal (2, 2, 1, 0, 2, 0, {0}, ones (6, 5), 1, 2)
%!error id=brindal:rowOutOfRange brindal (2, 2, 1, 4, 1, 0, [0 1 2], ones (6, 5), 1, 2)
%!error id=brindal:columnOutOfRange brindal (2, 2, 1, 0, 2, 0, [0 1 2], ones (6, 4), 1, 2)
%!error id=brindal:tooFewStrips brindal (2, 2, 1, 0, 2, 0, [0 1 2], ones (6, 5), 1, 1)
