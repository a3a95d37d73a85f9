% Behaviour of the brindal module in Octave: the worked examples, the
% cache's life (same call, reset, release, clear), sizes and input classes.

%!shared samples, positions, args, worked
%! samples = 10 * (0:5)' + (0:4);          % element (r, c) = 10 r + c, 0-based
%! positions = [0 1 2; 2.5 2 1];           % two paths, three knots
%! % start_level num_levels max_slope first_offset num_offsets first_column
%! % positions samples reset num_strips
%! args = {2, 2, 1, 0, 2, 0, positions, samples, 0, 2};
%! worked = [38 78 73 113];

%!function v = halving(s, level, r0, r1, c0)
%!  % Trapezoid rule along the rows of recursive halving, as brindal defines it.
%!  if level == 1
%!    v = (s(r0 + 1, c0 + 1) + s(r1 + 1, c0 + 2)) * 0.5;
%!  else
%!    mid = fix((r0 + r1) * 0.5);
%!    half = 2 ^ (level - 2);
%!    first = halving(s, level - 1, r0, mid, c0);
%!    v = halving(s, level - 1, mid, r1, c0 + half) + first;
%!  end
%!endfunction

%!function id = errid(a)
%!  id = '';
%!  try
%!    brindal(a{:});
%!  catch err
%!    id = err.identifier;
%!  end
%!endfunction

%!test
%! % The worked example: sums and the 24 cells it fills.
%! brindal();
%! [sums, counter] = brindal(args{:});
%! assert(sums, worked);
%! assert(class(sums), 'double');
%! assert(counter, 24);

%!test
%! % One output, or none (ans), gives the same sums.
%! brindal();
%! assert(brindal(args{:}), worked);
%! brindal(args{:});
%! assert(ans, worked);

%!test
%! % The same call again is answered from the table: nothing is filled.
%! brindal();
%! brindal(args{:});
%! [sums, counter] = brindal(args{:});
%! assert(sums, worked);
%! assert(counter, 24);

%!test
%! % reset clears after computing; the next call computes every piece again.
%! brindal();
%! brindal(args{:});
%! a = args;  a{9} = 1;
%! [sums, counter] = brindal(a{:});
%! assert(sums, worked);
%! assert(counter, 0);
%! [sums, counter] = brindal(args{:});
%! assert(sums, worked);
%! assert(counter, 24);

%!test
%! % Stored pieces are answered even for new samples, until a reset.
%! brindal();
%! brindal(args{:});
%! a = args;  a{8} = -samples;
%! assert(brindal(a{:}), worked);
%! a{9} = 1;
%! assert(brindal(a{:}), worked);
%! a{9} = 0;
%! assert(brindal(a{:}), -worked);

%!test
%! % Release: the counter is back at 0 and a cache of other sizes can be made;
%! % a second release in a row changes nothing.
%! brindal();
%! brindal(args{:});
%! brindal();
%! brindal();
%! a = args;  a{5} = 0;                    % no sums: the cache is made anyway
%! [sums, counter] = brindal(a{:});
%! assert(size(sums), [1 0]);
%! assert(counter, 0);
%! a = args;  a{10} = 3;                   % refused unless the cache was released
%! brindal();
%! [sums, counter] = brindal(a{:});
%! assert(sums, worked);
%! assert(counter, 24);

%!test
%! % clear brindal unloads the module and releases its cache with it.
%! brindal();
%! brindal(args{:});
%! clear brindal
%! a = args;  a{10} = 3;
%! [sums, counter] = brindal(a{:});
%! assert(sums, worked);
%! assert(counter, 24);
%! brindal();

%!test
%! % 1 x 0 results: no offsets, or no paths.
%! brindal();
%! a = args;  a{5} = 0;
%! assert(size(brindal(a{:})), [1 0]);
%! a = args;  a{7} = zeros(0, 3);
%! assert(size(brindal(a{:})), [1 0]);
%! a{7} = [];
%! [sums, counter] = brindal(a{:});
%! assert(size(sums), [1 0]);
%! assert(counter, 0);

%!test
%! % Fewer than two knots: no strip, n zeros (2 x 0 must not wrap around).
%! brindal();
%! a = args;  a{7} = [1; 2];
%! [sums, counter] = brindal(a{:});
%! assert(sums, zeros(1, 4));
%! assert(counter, 0);
%! a{7} = zeros(2, 0);
%! [sums, counter] = brindal(a{:});
%! assert(sums, zeros(1, 4));
%! assert(counter, 0);

%!test
%! % A falling and a flat path, three offsets, over a longer strip.
%! brindal();
%! s = 10 * (0:9)' + (0:8);
%! % num_levels 3: the one strip spans 4 column steps; each sum must be the
%! % trapezoid rule along the halving's rows, computed here without a cache.
%! p = [3 0; 5 5];
%! [sums, counter] = brindal(3, 3, 1, 1, 3, 0, p, s, 1, 1);
%! expected = zeros(1, 6);
%! for j = 0:5
%!   k = floor(j / 3);  d = 1 + mod(j, 3);
%!   expected(j + 1) = halving(s, 3, p(k + 1, 1) + d, p(k + 1, 2) + d, 0);
%! end
%! assert(sums, expected);
%! assert(counter, 0);
%! brindal();

%!test
%! % A negative max_slope sizes the cache like its absolute value: room for a
%! % change of 3 rows at level 2 with |max_slope| 1, of 2 with 0.5.
%! for slope = [-1 1]
%!   brindal();
%!   a = args;  a{3} = slope;  a{7} = [0 3 0];  a{5} = 1;
%!   % rows 0, 1, 3 over columns 0 to 2, then 3, 1, 0 over columns 2 to 4
%!   assert(brindal(a{:}), (0 + 11) / 2 + (11 + 32) / 2 + (32 + 13) / 2 + (13 + 4) / 2);
%!   a{7} = [0 4 0];
%!   assert(errid(a), 'brindal:rowStepTooLarge');
%! end
%! brindal();
%! a = args;  a{3} = -0.5;  a{7} = [0 3 0];  a{5} = 1;
%! assert(errid(a), 'brindal:rowStepTooLarge');
%! brindal();

%!test
%! % Scalars of other numeric classes and logicals read as their values.
%! brindal();
%! a = {int32(2), uint8(2), single(1), int64(0), 2, int16(0), positions, samples, false, uint32(2)};
%! [sums, counter] = brindal(a{:});
%! assert(sums, worked);
%! assert(counter, 24);
%! a{9} = true;
%! [~, counter] = brindal(a{:});
%! assert(counter, 0);
%! brindal();

%!test
%! % The help text beside the module.
%! txt = get_help_text('brindal');
%! for want = {'SUMS = BRINDAL(START_LEVEL', '[SUMS, COUNTER] = BRINDAL', ...
%!             'BRINDAL() with no inputs and no outputs releases the cache', ...
%!             'RESET', 'CLEAR BRINDAL', 'Example:', 'brindal:cacheMismatch'}
%!   assert(!isempty(strfind(txt, want{1})), ['help lacks: ' want{1}]);
%! end
