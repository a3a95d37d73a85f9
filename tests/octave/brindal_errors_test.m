% Every way a call can be refused: each bad input raises its identifier and
% a message naming the input and the limit, Octave carries on, the cache is
% as it was, and the next valid call works.  The complete table of hostile
% inputs, for both modules, is tests/hostile/hostile_cases.m.

%!function [id, msg] = refusal(nout, a)
%!  % Calls brindal with nout outputs; returns the error raised, if any.
%!  id = '';  msg = '';
%!  try
%!    if nout == 0
%!      brindal(a{:});
%!    else
%!      out = cell(1, nout);
%!      [out{:}] = brindal(a{:});
%!    end
%!  catch err
%!    id = err.identifier;  msg = err.message;
%!  end
%!endfunction

%!function a = with(a, varargin)
%!  % Copy of the inputs a with pairs (index, value) replaced.
%!  for i = 1:2:numel(varargin)
%!    a{varargin{i}} = varargin{i + 1};
%!  end
%!endfunction

%!test
%! samples = 10 * (0:5)' + (0:4);
%! good = {2, 2, 1, 0, 2, 0, [0 1 2; 2.5 2 1], samples, 0, 2};
%! worked = [38 78 73 113];
%! one_knot = [0; 1];
%! % label, outputs, inputs, needs a cache made by the good call first,
%! % identifier, pattern the message must match.
%! cases = {
%!   'one input',            1, {1},                               false, 'brindal:nargin',  'takes 10 inputs \(got 1\)'
%!   'eleven inputs',        1, [good {1}],                        false, 'brindal:nargin',  'got 11'
%!   'no inputs, an output', 1, {},                                false, 'brindal:nargin',  'no inputs and no outputs releases'
%!   'three outputs',        3, good,                              false, 'brindal:nargout', 'at most 2 outputs'
%!   'char start_level',     1, with(good, 1, 'a'),                false, 'brindal:notScalar', 'input 1 \(start_level\)'
%!   'vector num_levels',    1, with(good, 2, [2 2]),              false, 'brindal:notScalar', 'input 2 \(num_levels\)'
%!   'empty max_slope',      1, with(good, 3, []),                 false, 'brindal:notScalar', 'input 3 \(max_slope\)'
%!   'complex first_offset', 1, with(good, 4, 1i),                 false, 'brindal:notScalar', 'input 4'
%!   'cell num_offsets',     1, with(good, 5, {2}),                false, 'brindal:notScalar', 'input 5'
%!   'sparse first_column',  1, with(good, 6, sparse(0)),          false, 'brindal:notScalar', 'input 6'
%!   'struct reset',         1, with(good, 9, struct()),           false, 'brindal:notScalar', 'input 9 \(reset\)'
%!   'char num_strips',      1, with(good, 10, '2'),               false, 'brindal:notScalar', 'input 10 \(num_strips\)'
%!   'single positions',     1, with(good, 7, single([0 1 2])),    false, 'brindal:notRealMatrix', 'input 7 \(positions\) must be a real double matrix'
%!   'complex positions',    1, with(good, 7, [0 1 2] + 1i),       false, 'brindal:notRealMatrix', 'input 7'
%!   'sparse samples',       1, with(good, 8, sparse(samples)),    false, 'brindal:notRealMatrix', 'input 8 \(samples\)'
%!   '3-D samples',          1, with(good, 8, ones(6, 5, 2)),      false, 'brindal:notRealMatrix', 'input 8'
%!   'int32 samples',        1, with(good, 8, int32(samples)),     false, 'brindal:notRealMatrix', 'input 8'
%!   'NaN start_level',      1, with(good, 1, NaN),                false, 'brindal:notInteger', 'input 1 \(start_level\) must be a finite number'
%!   'Inf num_levels',       1, with(good, 2, Inf),                false, 'brindal:notInteger', 'input 2'
%!   'negative first_offset',1, with(good, 4, -1),                 false, 'brindal:notInteger', 'input 4 \(first_offset\) must be a finite number from 0 to 2\^64 - 1 \(got -1\)'
%!   '2^64 num_offsets',     1, with(good, 5, 2^64),               false, 'brindal:notInteger', 'input 5'
%!   'NaN first_column',     1, with(good, 6, NaN),                false, 'brindal:notInteger', 'input 6'
%!   '-Inf num_strips',      1, with(good, 10, -Inf),              false, 'brindal:notInteger', 'input 10'
%!   'num_levels 0',         1, with(good, 2, 0),                  false, 'brindal:badLevels', 'num_levels must be from 1 to 31 \(got 0\)'
%!   'num_levels 32',        1, with(good, 2, 32),                 false, 'brindal:badLevels', 'got 32'
%!   'start_level 3 of 2',   1, with(good, 1, 3),                  false, 'brindal:badLevels', 'start_level must be from 1 to num_levels = 2 \(got 3\)'
%!   'NaN max_slope',        1, with(good, 3, NaN),                false, 'brindal:badSlope', 'input 3 \(max_slope\) must be finite'
%!   'huge max_slope',       1, with(good, 3, 2^29),               false, 'brindal:badSlope', 'must stay below 2\^30'
%!   '2^31 sums',            1, with(good, 5, 2^31, 7, 0),         false, 'brindal:outputTooLarge', 'must be below 2\^31'
%!   'other num_levels',     1, with(good, 2, 3, 8, 10 * (0:5)' + (0:8)), true, 'brindal:cacheMismatch', 'num_levels 2, but this call has 3; call brindal\(\) with no arguments to release it'
%!   'other rows',           1, with(good, 8, 10 * (0:6)' + (0:4)), true, 'brindal:cacheMismatch', 'samples of 6 rows, but this call''s have 7; call brindal\(\) with no arguments'
%!   'other num_strips',     1, with(good, 10, 3),                 true,  'brindal:cacheMismatch', 'num_strips 2, but this call has 3; call brindal\(\) with no arguments'
%!   'too few strips',       1, with(good, 10, 1),                 false, 'brindal:tooFewStrips', 'positions has 3 columns, hence 2 strips, but num_strips is 1'
%!   'past the last column', 1, with(good, 6, 1),                  false, 'brindal:columnOutOfRange', 'need columns 1 to 5 of samples.*samples has 5 columns'
%!   'cache too large',      1, with(good, 10, 2^62),              false, 'brindal:cacheTooLarge', 'does not fit in 64-bit sizes'
%!   'knot below row 0',     1, with(good, 7, [-1 0 1]),           false, 'brindal:rowOutOfRange', 'positions\(1, 1\) = -1 at offset 0 gives row -1'
%!   'offset past the rows', 1, with(good, 4, 3),                  false, 'brindal:rowOutOfRange', 'positions\(2, 1\) = 2.5 at offset 4 gives row 6.5, outside the 6 rows'
%!   'NaN knot',             1, with(good, 7, [0 NaN 1]),          false, 'brindal:rowOutOfRange', 'positions\(1, 2\) = (nan|NaN)'
%!   'step past the room',   1, with(good, 7, [1 1 5]),            false, 'brindal:rowStepTooLarge', 'changes by 4 rows over strip 1.*room for at most 3'
%!   'memory',               1, with(good, 1, 1, 2, 31, 3, 0, 7, one_knot, 10, 1e6), false, '', 'memory'
%! };
%! seen = {};
%! for i = 1:rows(cases)
%!   [label, nout, a, cached, want_id, want_msg] = cases{i, :};
%!   brindal();
%!   if cached
%!     brindal(good{:});
%!   end
%!   [id, msg] = refusal(nout, a);
%!   if strcmp(label, 'memory')
%!     % Octave's allocator raises its own error before brindal can; either
%!     % way no cache may be left behind.
%!     assert(strcmp(id, 'brindal:outOfMemory') || !isempty(regexpi(msg, want_msg, 'once')), ...
%!            sprintf('%s: got "%s" "%s"', label, id, msg));
%!     id = 'brindal:outOfMemory';
%!   else
%!     assert(strcmp(id, want_id), sprintf('%s: got %s "%s"', label, id, msg));
%!     assert(!isempty(regexp(msg, want_msg, 'once')), sprintf('%s: message "%s"', label, msg));
%!     assert(strncmp(msg, 'brindal: ', 9), sprintf('%s: message "%s"', label, msg));
%!   end
%!   seen{end + 1} = id;
%!   % The refused call left the cache as it was: a cache made before still
%!   % holds its 24 cells and fills nothing; without one, a new one is made
%!   % (one of other sizes would be refused here).
%!   [sums, counter] = brindal(good{:});
%!   assert(isequal(sums, worked), label);
%!   assert(counter == 24, sprintf('%s: counter %d', label, counter));
%! end
%! % Every identifier the help lists is produced by some row.
%! listed = unique(regexp(get_help_text('brindal'), 'brindal:\w+', 'match'));
%! missing = setdiff(listed, seen);
%! assert(isempty(missing), ['no row produces ' strjoin(missing, ', ')]);
%! brindal();

%!test
%! % A refused call does not clear or touch the cache it finds.
%! samples = 10 * (0:5)' + (0:4);
%! good = {2, 2, 1, 0, 2, 0, [0 1 2; 2.5 2 1], samples, 0, 2};
%! brindal();
%! brindal(good{:});
%! for bad = {with(good, 7, [1 1 5], 9, 1), with(good, 4, 3, 9, 1), with(good, 1, NaN, 9, 1)}
%!   assert(!isempty(refusal(1, bad{1})));
%! end
%! [~, counter] = brindal(good{:});
%! assert(counter, 24);
%! brindal();
