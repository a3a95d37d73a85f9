function [cases, ref, limits] = hostile_cases()
  % HOSTILE_CASES  Every kind of wrong input a user can type at the prompt,
  % for torvan and brindal, in one table.
  %
  %   [CASES, REF, LIMITS] = HOSTILE_CASES() returns the table CASES (a
  %   struct array, one element per call), the valid inputs and results REF
  %   the rows and the final checks compare with (computed here, before any
  %   hostile call), and LIMITS, what this process can allocate.
  %
  %   Fields of a case:
  %     module      'torvan' or 'brindal'
  %     label       what the row tries
  %     nout        number of outputs asked for
  %     args        the inputs: a cell, or a function handle that makes the
  %                 cell (rows whose arrays are too big to keep in the table)
  %     ids, pattern  for a call that must be refused: the identifiers it may
  %                 raise (the first is the one the row stands for) and a
  %                 regular expression its message must match
  %     check       for a call that must succeed: true for right outputs
  %                 (given as a cell); empty for a refused call
  %     setup       brindal: the call that makes the cache the row meets
  %                 (empty: the row meets no cache)
  %     release     brindal: how the cache is released after the row,
  %                 'call' (brindal()) or 'clear' (clear brindal)
  %     fail_bytes  a row that asks for an allocation that must fail runs
  %                 only when that many bytes are beyond what the process can
  %                 get (LIMITS.ceiling); 0 for every other row
  %     need_bytes  memory the row's own arrays take (0: small)
  %     heavy       true for rows left out of the repeated-call memory test
  %     skip        why the row cannot run in this process ('' when it can)
  %
  % HOSTILE_RUN runs one row; hostile_table_test and hostile_memory_test run
  % the table.
  limits = allocation_limits();
  ref = references();
  cases = [torvan_cases(ref, limits), brindal_cases(ref, limits)];
  for i = 1:numel(cases)
    cases(i).skip = skip_reason(cases(i), limits);
  end
end

function why = skip_reason(c, limits)
  % Rows whose allocation could succeed here, or whose arrays do not fit:
  % '' for a row that runs.
  why = '';
  if c.fail_bytes > 0 && ~(c.fail_bytes > 1.25 * limits.ceiling)
    why = sprintf('%.3g bytes could be allocated here', c.fail_bytes);
  elseif c.need_bytes > 0 && (c.need_bytes > limits.ceiling / 2 || c.need_bytes > limits.available / 2)
    why = sprintf('its arrays need %.3g bytes', c.need_bytes);
  end
end

% ----------------------------------------------------------------------
% What the process can allocate.

function limits = allocation_limits()
  % ceiling: the most bytes one allocation of this process can get (Inf
  % when nothing bounds it); available: memory the system has free.
  limits = struct('ceiling', Inf, 'source', 'nothing bounds it', 'available', Inf);
  try
    status = fileread('/proc/self/status');
    vm = field_kb(status, 'VmSize') * 1024;
    lim = regexp(fileread('/proc/self/limits'), 'Max address space\s+(\S+)', 'tokens', 'once');
    if ~isempty(lim) && ~strcmp(lim{1}, 'unlimited')
      limits.ceiling = str2double(lim{1}) - vm;
      limits.source = 'the address-space limit';
    end
    info = fileread('/proc/meminfo');
    limits.available = field_kb(info, 'MemAvailable') * 1024;
    mode = str2double(fileread('/proc/sys/vm/overcommit_memory'));
    if mode == 0       % heuristic: one request beyond memory and swap fails
      system_bytes = (field_kb(info, 'MemTotal') + field_kb(info, 'SwapTotal')) * 1024;
    elseif mode == 2   % strict accounting
      system_bytes = (field_kb(info, 'CommitLimit') - field_kb(info, 'Committed_AS')) * 1024;
    else               % always overcommit: only the address space bounds it
      system_bytes = Inf;
    end
    if system_bytes < limits.ceiling
      limits.ceiling = system_bytes;
      limits.source = sprintf('overcommit mode %d', mode);
    end
  catch
    limits = struct('ceiling', Inf, 'source', 'unknown (no /proc)', 'available', 0);
  end
end

function v = field_kb(text, name)
  v = sscanf(text(strfind(text, [name ':']):end), [name ': %f']);
end

% ----------------------------------------------------------------------
% References, computed before any hostile call.

function ref = references()
  % torvan: an image with a few clear segments, analysed as it is.
  img = zeros(40, 60);
  img(10:30, 15:45) = 200;
  img(20:25, 5:55) = 90;
  ref.img = img;
  [ref.segs, ref.labels] = torvan(img, 1, 0.6);
  % brindal: the call of its help, on samples whose element (r, c) is 10 r + c.
  samples = 10 * (0:5)' + (0:4);
  ref.good = {2, 2, 1, 0, 2, 0, [0 1 2; 2.5 2 1], samples, 0, 2};
  out = fresh_brindal(ref.good);
  [ref.sums, ref.counter] = out{:};
  assert(columns(ref.segs) > 0 && numel(ref.sums) == 4 && ref.counter > 0, ...
         'the reference calls must detect and integrate something');
end

function out = fresh_brindal(args)
  % Both outputs of one call on a cache of its own, released afterwards.
  brindal();
  out = cell(1, 2);
  [out{:}] = brindal(args{:});
  brindal();
end

function out = torvan_outputs(varargin)
  out = cell(1, 2);
  [out{:}] = torvan(varargin{:});
end

% ----------------------------------------------------------------------
% Rows.

function c = refused(module, label, nout, args, ids, pattern, varargin)
  if ischar(ids), ids = {ids}; end
  c = new_case(module, label, nout, args, ids, pattern, [], varargin{:});
end

function c = accepted(module, label, nout, args, check, varargin)
  c = new_case(module, label, nout, args, {}, '', check, varargin{:});
end

function c = new_case(module, label, nout, args, ids, pattern, check, varargin)
  c = struct('module', module, 'label', label, 'nout', nout, 'args', {args}, ...
             'ids', {ids}, 'pattern', pattern, 'check', check, 'setup', {{}}, ...
             'release', 'call', 'fail_bytes', 0, 'need_bytes', 0, 'heavy', false);
  for i = 1:2:numel(varargin)
    c.(varargin{i}) = varargin{i + 1};
  end
end

function a = with(a, varargin)
  % Copy of the inputs a with pairs (index, value) replaced.
  for i = 1:2:numel(varargin)
    a{varargin{i}} = varargin{i + 1};
  end
end

function ok = same(out, expected)
  % Outputs equal to the expected ones, class and NaN included.
  ok = numel(out) == numel(expected);
  for i = 1:min(numel(out), numel(expected))
    ok = ok && strcmp(class(out{i}), class(expected{i})) && isequaln(out{i}, expected{i});
  end
end

function ok = detection(out, analysed)
  % A well-formed detection: 7-by-N real finite doubles with a positive
  % significance and width, and labels of the analysed size from 0 to N.
  s = out{1};
  ok = isa(s, 'double') && isreal(s) && ~issparse(s) && ndims(s) == 2 && rows(s) == 7 && ...
       all(isfinite(s(:))) && all(s(7, :) > 0) && all(s(5, :) > 0) && all(s(6, :) > 0 & s(6, :) < 1);
  if ok && numel(out) > 1
    l = out{2};
    n = columns(s);
    ok = isa(l, 'int32') && isequal(size(l), analysed) && min(l(:)) >= 0 && max(l(:)) == n;
  end
end

function ok = sums_are(out, sums, counter)
  ok = isa(out{1}, 'double') && isequal(size(out{1}), size(sums)) && isequaln(out{1}, sums);
  if nargin > 2 && numel(out) > 1
    ok = ok && isequal(out{2}, counter);
  end
end

function ok = fills_afresh(ref)
  % After a release, the help's call fills every one of its pieces again.
  [sums, counter] = brindal(ref.good{:});
  ok = isequal(sums, ref.sums) && counter == ref.counter;
end

% ----------------------------------------------------------------------
% torvan

function t = torvan_cases(ref, limits)
  T = ref.img;
  plain = {ref.segs, ref.labels};
  t = {};
  id_nargin = 'torvan:nargin';
  id_image = 'torvan:invalidImage';
  id_scale = 'torvan:invalidScale';
  id_sigma = 'torvan:invalidSigmaScale';
  id_detector = 'torvan:detectorError';
  id_memory = 'torvan:outOfMemory';

  % Inputs and outputs: too few, too many.
  t{end + 1} = refused('torvan', 'no inputs', 1, {}, id_nargin, '^torvan: Expected one to three inputs');
  t{end + 1} = refused('torvan', 'four inputs', 1, {T, 1, 0.6, 1}, id_nargin, 'one to three inputs');
  t{end + 1} = refused('torvan', 'ten inputs', 1, num2cell(1:10), id_nargin, 'one to three inputs');
  t{end + 1} = refused('torvan', 'three outputs', 3, {T, 1, 0.6}, 'torvan:nargout', '^torvan: At most two outputs');
  t{end + 1} = refused('torvan', 'three outputs and no inputs', 3, {}, id_nargin, 'one to three inputs');
  t{end + 1} = accepted('torvan', 'no outputs (ans)', 0, {T, 1, 0.6}, @(o) same(o, plain(1)));
  t{end + 1} = accepted('torvan', 'one output', 1, {T, 1, 0.6}, @(o) same(o, plain(1)));

  % The image: every class and shape that is refused.
  not_images = {
    'char image',             char(T)
    'string',                 'an image'
    'cell holding the image', {T}
    'empty cell',             {}
    'struct',                 struct('img', T)
    'empty struct array',     struct([])
    'function handle',        @sin
  };
  for i = 1:rows(not_images)
    t{end + 1} = refused('torvan', not_images{i, 1}, 1, not_images(i, 2), id_image, 'must be a numeric or logical matrix');
  end
  complex_images = {'complex', complex(T, T); 'complex, imaginary part 0', complex(T, 0); ...
                    'complex int8', complex(int8(T), int8(1)); 'complex scalar', 1i};
  for i = 1:rows(complex_images)
    t{end + 1} = refused('torvan', complex_images{i, 1}, 1, complex_images(i, 2), id_image, 'must be real, not complex');
  end
  t{end + 1} = refused('torvan', 'sparse', 1, {sparse(T)}, id_image, 'must be a full matrix, not sparse');
  t{end + 1} = refused('torvan', 'sparse logical', 1, {sparse(T > 0)}, id_image, 'not sparse');
  t{end + 1} = refused('torvan', 'sparse empty', 1, {sparse(0, 0)}, id_image, 'not sparse');
  not_2d = {'3-D (colour)', rand(5, 5, 3); '1x1x2', ones(1, 1, 2); 'empty 3-D', zeros(0, 0, 3); ...
            '4-D uint8', zeros(4, 4, 1, 2, 'uint8')};
  for i = 1:rows(not_2d)
    t{end + 1} = refused('torvan', not_2d{i, 1}, 1, not_2d(i, 2), id_image, 'must be a 2-D matrix');
  end
  empties = {'[]', []; '0x5', zeros(0, 5); '5x0', zeros(5, 0); 'empty int32', int32([]); ...
             'empty logical', false(0, 3); 'empty single', single([])};
  for i = 1:rows(empties)
    t{end + 1} = refused('torvan', ['empty image ' empties{i, 1}], 1, empties(i, 2), id_image, 'must not be empty');
  end

  % The image: logical and every integer class are converted to double.
  classes = {'logical', 'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64', 'single'};
  for i = 1:numel(classes)
    if strcmp(classes{i}, 'logical')
      img = T > 100;
    else
      img = cast(T, classes{i});
    end
    expected = torvan_outputs(double(img), 1, 0.6);
    t{end + 1} = accepted('torvan', [classes{i} ' image'], 2, {img, 1, 0.6}, @(o) same(o, expected));
  end
  t{end + 1} = accepted('torvan', 'logical scalar image', 2, {true}, @(o) detection(o, [1 1]));

  % The image: NaN, Inf and huge or tiny values give a well-formed result.
  one = @(v) subsasgn(T, substruct('()', {20, 30}), v);
  odd_values = {
    'all NaN',                        NaN(20, 20)
    'one NaN pixel',                  one(NaN)
    'all Inf',                        Inf(20, 20)
    'one Inf pixel',                  one(Inf)
    'one -Inf pixel',                 one(-Inf)
    'Inf and -Inf halves',            [Inf(10, 20); -Inf(10, 20)]
    'NaN rows across an edge',        [T(1:19, :); NaN(2, 60); T(22:end, :)]
    'values of realmax',              T / 200 * realmax
    'values of -realmax',             -T / 200 * realmax
    'values of 2^520 (gradient overflows)', T * 2^520
    'subnormal values',               T * 2^-1070
    'int64 extremes',                 int64(T > 100) * intmax('int64') + int64(T <= 100) * intmin('int64')
    'uint64 maximum',                 uint64(T > 100) * intmax('uint64')
    'alternating extremes',           realmax * (-1) .^ (T + (1:60) + (1:40)')
  };
  for i = 1:rows(odd_values)
    t{end + 1} = accepted('torvan', odd_values{i, 1}, 2, {odd_values{i, 2}, 1, 0.6}, ...
                          @(o) detection(o, size(odd_values{i, 2})));
  end
  % Scaling by a power of two is exact and changes nothing, far out as well.
  t{end + 1} = accepted('torvan', 'values times 2^500', 2, {T * 2^500, 1, 0.6}, @(o) same(o, plain));
  t{end + 1} = accepted('torvan', 'values times 2^-500', 2, {T * 2^-500, 1, 0.6}, @(o) same(o, plain));

  % Degenerate shapes.
  shapes = {'1x1', 7; '1x200 row', rand(1, 200) * 255; '200x1 column', rand(200, 1) * 255; ...
            '2x2', [0 255; 255 0]; '1x100000 row', rand(1, 1e5)};
  for i = 1:rows(shapes)
    sz = size(shapes{i, 2});
    t{end + 1} = accepted('torvan', ['image ' shapes{i, 1}], 2, {shapes{i, 2}, 1, 0.6}, @(o) detection(o, sz));
    t{end + 1} = accepted('torvan', ['image ' shapes{i, 1} ' sub-sampled'], 2, {shapes{i, 2}}, ...
                          @(o) detection(o, ceil(sz * 0.8)));
  end

  % scale and sigma_scale: classes and shapes refused.
  not_scalars = {
    'NaN', NaN;  'Inf', Inf;  '-Inf', -Inf;  'empty', [];  'vector', [0.8 0.9];
    'char', 'a';  'cell', {0.8};  'struct', struct('s', 0.8);  'complex', 0.8i;
    'complex, imaginary part 0', complex(0.8, 0);  'sparse', sparse(0.8);
    'function handle', @sin;  '1x1x2', ones(1, 1, 2);  'int8 vector', int8([1 1])
  };
  for i = 1:rows(not_scalars)
    t{end + 1} = refused('torvan', ['scale ' not_scalars{i, 1}], 1, {T, not_scalars{i, 2}, 0.6}, id_scale, ...
                         '^torvan: scale must be a real, finite, numeric scalar');
    t{end + 1} = refused('torvan', ['sigma_scale ' not_scalars{i, 1}], 1, {T, 0.8, not_scalars{i, 2}}, id_sigma, ...
                         '^torvan: sigma_scale must be a real, finite, numeric scalar');
  end
  % ... while any real numeric or logical scalar class is read as a number.
  scalar_classes = {'true', true; 'int8', int8(1); 'uint64', uint64(1); 'single', single(1)};
  for i = 1:rows(scalar_classes)
    t{end + 1} = accepted('torvan', ['scale ' scalar_classes{i, 1} ' 1'], 2, {T, scalar_classes{i, 2}, 0.6}, ...
                          @(o) same(o, plain));
  end
  expected = torvan_outputs(T, double(single(0.8)), 0.6);
  t{end + 1} = accepted('torvan', 'scale single(0.8)', 2, {T, single(0.8)}, @(o) same(o, expected));
  expected = torvan_outputs(T, 0.8, 1);
  t{end + 1} = accepted('torvan', 'sigma_scale int8(1)', 2, {T, 0.8, int8(1)}, @(o) same(o, expected));

  % scale and sigma_scale: values out of range.
  positive = '^torvan: LSD Error: ''scale'' value must be positive\.';
  for v = {{'0', 0}, {'-0', -0}, {'-1', -1}, {'-realmax', -realmax}, {'uint8 0', uint8(0)}, {'false', false}}
    t{end + 1} = refused('torvan', ['scale ' v{1}{1}], 1, {T, v{1}{2}, 0.6}, id_detector, positive);
  end
  sigma_positive = '^torvan: LSD Error: ''sigma_scale'' value must be positive\.';
  t{end + 1} = refused('torvan', 'sigma_scale 0', 1, {T, 0.8, 0}, id_detector, sigma_positive);
  t{end + 1} = refused('torvan', 'sigma_scale -1', 1, {T, 0.8, -1}, id_detector, sigma_positive);
  t{end + 1} = refused('torvan', 'sigma_scale 0 at scale 1', 1, {T, 1, 0}, id_detector, sigma_positive);
  kernel = 'LSD Error: gaussian_sampler: the Gaussian kernel size exceeds the handled size';
  t{end + 1} = refused('torvan', 'scale realmin (kernel too wide)', 1, {T, realmin, 0.6}, id_detector, kernel);
  t{end + 1} = refused('torvan', 'scale 1e-300', 1, {T, 1e-300, 0.6}, id_detector, kernel);
  t{end + 1} = refused('torvan', 'sigma_scale 1e300', 1, {T, 0.8, 1e300}, id_detector, kernel);
  t{end + 1} = accepted('torvan', 'sigma_scale 1e300 at scale 1 (not used)', 2, {T, 1, 1e300}, @(o) same(o, plain));
  t{end + 1} = accepted('torvan', 'sigma_scale 1e-300', 2, {T, 0.8, 1e-300}, @(o) detection(o, ceil(size(T) * 0.8)));
  t{end + 1} = accepted('torvan', 'scale 1e-3 (one analysed pixel)', 2, {T, 1e-3}, @(o) detection(o, [1 1]));
  t{end + 1} = accepted('torvan', 'scale 2 (up-sampling)', 2, {T, 2}, @(o) detection(o, 2 * size(T)));
  handled = 'LSD Error: gaussian_sampler: the output image size exceeds the handled size';
  for v = {{'1e300', 1e300}, {'realmax', realmax}, {'intmax int64', intmax('int64')}}
    t{end + 1} = refused('torvan', ['scale ' v{1}{1}], 1, {T, v{1}{2}, 0.6}, id_detector, handled);
  end
  t{end + 1} = refused('torvan', '1x1 image at scale 1e5', 1, {zeros(1, 1), 1e5, 0.6}, id_detector, handled);

  % Sizes whose allocation must fail: the analysed image of a 1x1 image at a
  % large scale (it stays within the handled size of 2^32 pixels), and the
  % double copy of a large int8 image.
  side = min(65535, ceil(sqrt(1.5 * limits.ceiling / 8)));
  t{end + 1} = refused('torvan', sprintf('1x1 image at scale %d (%.3g bytes)', side, side^2 * 8), 1, ...
                       {zeros(1, 1), side, 0.6}, id_memory, '^torvan: (LSD Error: )?[Nn]ot enough memory\.', ...
                       'fail_bytes', side^2 * 8);
  n = min(2^30, ceil(1.5 * limits.ceiling / 8));
  t{end + 1} = refused('torvan', sprintf('int8 image of %d pixels (its double copy fails)', n), 1, ...
                       @() {zeros(1, n, 'int8')}, id_memory, '^torvan: (LSD Error: )?[Nn]ot enough memory\.', ...
                       'fail_bytes', 8 * n, 'need_bytes', n, 'heavy', true);
  t{end + 1} = refused('torvan', 'logical image of 2^31 columns', 1, @() {false(1, 2^31)}, id_image, ...
                       'too many rows or columns', 'need_bytes', 2^31, 'heavy', true);
  t = [t{:}];
end

% ----------------------------------------------------------------------
% brindal

function b = brindal_cases(ref, limits)
  G = ref.good;
  samples = G{8};
  names = {'start_level', 'num_levels', 'max_slope', 'first_offset', 'num_offsets', ...
           'first_column', 'positions', 'samples', 'reset', 'num_strips'};
  input_name = @(k) sprintf('input %d \\(%s\\)', k, names{k});
  worked = @(o) sums_are(o, ref.sums, ref.counter);
  b = {};

  % Inputs and outputs: too few, too many.
  b{end + 1} = refused('brindal', 'no inputs, one output', 1, {}, 'brindal:nargin', ...
                       '^brindal: a computing call takes 10 inputs \(got 0\).*no inputs and no outputs releases');
  b{end + 1} = refused('brindal', 'no inputs, two outputs', 2, {}, 'brindal:nargin', 'got 0');
  for k = [1 9 11 20]
    args = [G, num2cell(ones(1, max(0, k - 10)))];
    b{end + 1} = refused('brindal', sprintf('%d inputs', k), 1, args(1:k), 'brindal:nargin', ...
                         sprintf('takes 10 inputs \\(got %d\\)', k));
  end
  b{end + 1} = refused('brindal', 'three outputs', 3, G, 'brindal:nargout', '^brindal: at most 2 outputs.*got 3');
  b{end + 1} = refused('brindal', 'three outputs and nine inputs', 3, G(1:9), 'brindal:nargin', 'got 9');
  b{end + 1} = accepted('brindal', 'no outputs (ans)', 0, G, @(o) sums_are(o, ref.sums));
  b{end + 1} = accepted('brindal', 'release without a cache', 0, {}, @(o) isempty(o));
  % The release call frees a cache that holds other pieces than the help's call.
  other_offset = with(G, 4, 1);
  b{end + 1} = accepted('brindal', 'release a cache', 0, {}, @(o) isempty(o) && fills_afresh(ref), ...
                        'setup', other_offset);

  % Scalar inputs: every class and shape that is refused ...
  not_scalars = {
    'char', 'x';  'digit char', '2';  'cell', {2};  'struct', struct('v', 2);  'complex', 2 + 1i;
    'complex, imaginary part 0', complex(2, 0);  'sparse', sparse(2);  'empty', [];
    'empty int8', int8([]);  'vector', [2 2];  '1x1x2', ones(1, 1, 2);  'function handle', @sin
  };
  for k = [1:6, 9, 10]
    for i = 1:rows(not_scalars)
      b{end + 1} = refused('brindal', sprintf('%s %s', names{k}, not_scalars{i, 1}), 1, with(G, k, not_scalars{i, 2}), ...
                           'brindal:notScalar', ['^brindal: ' input_name(k) ' must be a real numeric or logical scalar']);
    end
  end
  % ... while any real numeric or logical class is read as a number.
  b{end + 1} = accepted('brindal', 'integer and single scalars', 2, ...
                        with(G, 1, int8(2), 2, uint64(2), 3, single(1), 4, int16(0), 5, uint8(2), 6, int64(0), ...
                             9, uint32(0), 10, int32(2)), worked);
  b{end + 1} = accepted('brindal', 'logical scalars', 2, with(G, 4, false, 6, false, 9, false), worked);

  % Scalar inputs: values outside every limit.  An expected pattern says
  % what the row must raise; 'worked' and a cell say what it must return.
  finite = ' must be a finite number';
  range = ' must be a finite number from 0 to 2\^64 - 1';
  levels = 'num_levels must be from 1 to 31';
  start = 'start_level must be from 1 to num_levels = 2';
  slope_0 = fresh_brindal(with(G, 3, 0));
  offset_1 = fresh_brindal(other_offset);
  none = {zeros(1, 0), 0};
  values = {
    % input, label, value, identifier or result, pattern
    1, 'NaN',      NaN,     'brindal:notInteger', [input_name(1) finite]
    1, 'Inf',      Inf,     'brindal:notInteger', [input_name(1) finite]
    1, '-Inf',     -Inf,    'brindal:notInteger', [input_name(1) finite]
    1, '0',        0,       'brindal:badLevels', start
    1, '0.5',      0.5,     'brindal:badLevels', [start ' \(got 0.5\)']
    1, '-1',       -1,      'brindal:badLevels', start
    1, '3',        3,       'brindal:badLevels', start
    1, '1e300',    1e300,   'brindal:badLevels', start
    1, '2.7 (truncated)', 2.7, worked, ''
    2, 'NaN',      NaN,     'brindal:notInteger', [input_name(2) finite]
    2, 'Inf',      Inf,     'brindal:notInteger', [input_name(2) finite]
    2, '0',        0,       'brindal:badLevels', [levels ' \(got 0\)']
    2, '-1',       -1,      'brindal:badLevels', levels
    2, '32',       32,      'brindal:badLevels', [levels ' \(got 32\)']
    2, '1e300',    1e300,   'brindal:badLevels', levels
    2, '1 (below start_level)', 1, 'brindal:badLevels', 'start_level must be from 1 to num_levels = 1'
    2, '2.9 (truncated)', 2.9, worked, ''
    3, 'NaN',      NaN,     'brindal:badSlope', [input_name(3) ' must be finite']
    3, 'Inf',      Inf,     'brindal:badSlope', [input_name(3) ' must be finite']
    3, '-Inf',     -Inf,    'brindal:badSlope', [input_name(3) ' must be finite']
    3, '2^29',     2^29,    'brindal:badSlope', 'too large for num_levels 2.*must stay below 2\^30'
    3, '-realmax', -realmax, 'brindal:badSlope', 'too large for num_levels 2'
    3, '-1 (absolute value)', -1, worked, ''
    3, '0',        0,       @(o) same(o, slope_0), ''
    4, 'NaN',      NaN,     'brindal:notInteger', [input_name(4) range]
    4, 'Inf',      Inf,     'brindal:notInteger', [input_name(4) range]
    4, '-1',       -1,      'brindal:notInteger', [input_name(4) range ' \(got -1\)']
    4, '2^64',     2^64,    'brindal:notInteger', [input_name(4) range]
    4, '2^63',     2^63,    'brindal:rowOutOfRange', 'at offset 9223372036854775808 gives row'
    4, '2^64 - 2048', 2^64 - 2048, 'brindal:rowOutOfRange', 'at offset 18446744073709549568'
    4, '3 (past the rows)', 3, 'brindal:rowOutOfRange', 'positions\(2, 1\) = 2.5 at offset 4 gives row 6.5, outside the 6 rows'
    4, '-0.5 (truncated)', -0.5, worked, ''
    4, '1',        1,       @(o) same(o, offset_1), ''
    5, 'NaN',      NaN,     'brindal:notInteger', [input_name(5) range]
    5, '-Inf',     -Inf,    'brindal:notInteger', [input_name(5) range]
    5, '-1',       -1,      'brindal:notInteger', [input_name(5) range]
    5, '2^64',     2^64,    'brindal:notInteger', [input_name(5) range]
    5, '2^30 (2^31 sums)', 2^30, 'brindal:outputTooLarge', 'num_offsets \(1073741824\) times the rows of positions \(2\) must be below 2\^31'
    5, '2^63 (product wraps)', 2^63, 'brindal:outputTooLarge', 'must be below 2\^31'
    5, '2^64 - 2048', 2^64 - 2048, 'brindal:outputTooLarge', 'must be below 2\^31'
    5, '5 (past the rows)', 5, 'brindal:rowOutOfRange', 'outside the 6 rows'
    5, '0',        0,       @(o) same(o, none), ''
    5, '0.9 (truncated to 0)', 0.9, @(o) same(o, none), ''
    6, 'NaN',      NaN,     'brindal:notInteger', [input_name(6) range]
    6, 'Inf',      Inf,     'brindal:notInteger', [input_name(6) range]
    6, '-1',       -1,      'brindal:notInteger', [input_name(6) range]
    6, '2^64',     2^64,    'brindal:notInteger', [input_name(6) range]
    6, '1 (past the last column)', 1, 'brindal:columnOutOfRange', 'need columns 1 to 5 of samples.*samples has 5 columns'
    6, '2^31',     2^31,    'brindal:columnOutOfRange', 'columns must stay below 2\^31'
    6, '2^64 - 2048', 2^64 - 2048, 'brindal:columnOutOfRange', 'samples has 5 columns'
    6, '-0.5 (truncated)', -0.5, worked, ''
    9, 'NaN (does not clear)', NaN, worked, ''
    9, '-Inf (does not clear)', -Inf, worked, ''
    9, '0.5 (does not clear)', 0.5, worked, ''
    9, 'Inf (clears)', Inf, @(o) sums_are(o, ref.sums, 0), ''
    9, '1e300 (clears)', 1e300, @(o) sums_are(o, ref.sums, 0), ''
    9, 'true (clears)', true, @(o) sums_are(o, ref.sums, 0), ''
    10, 'NaN',     NaN,     'brindal:notInteger', [input_name(10) range]
    10, 'Inf',     Inf,     'brindal:notInteger', [input_name(10) range]
    10, '-1',      -1,      'brindal:notInteger', [input_name(10) range]
    10, '2^64',    2^64,    'brindal:notInteger', [input_name(10) range]
    10, '1',       1,       'brindal:tooFewStrips', 'positions has 3 columns, hence 2 strips, but num_strips is 1'
    10, '0',       0,       'brindal:tooFewStrips', 'but num_strips is 0'
    10, '-0.5',    -0.5,    'brindal:tooFewStrips', 'but num_strips is 0'
    10, '2^62',    2^62,    'brindal:cacheTooLarge', 'num_strips 4611686018427387904 does not fit in 64-bit sizes'
    10, '2^64 - 2048', 2^64 - 2048, 'brindal:cacheTooLarge', 'does not fit in 64-bit sizes'
    10, '1e4 (a cache of some MB)', 1e4, worked, ''
  };
  for i = 1:rows(values)
    [k, what, v, expect, pattern] = values{i, :};
    label = sprintf('%s %s', names{k}, what);
    if ischar(expect)
      b{end + 1} = refused('brindal', label, 2, with(G, k, v), expect, pattern);
    else
      b{end + 1} = accepted('brindal', label, 2, with(G, k, v), expect);
    end
  end

  % Matrix inputs: every class and shape that is refused.
  P = G{7};
  not_matrices = {
    'char', @(m) char(m + 48);  'cell', @(m) num2cell(m);  'struct', @(m) struct('m', m);
    'complex', @(m) complex(m, 1);  'complex, imaginary part 0', @(m) complex(m, 0);
    'sparse', @(m) sparse(m);  '3-D', @(m) cat(3, m, m);  'single', @(m) single(m);
    'int32', @(m) int32(m);  'uint8', @(m) uint8(m);  'logical', @(m) m > 1;
    'function handle', @(m) @sin
  };
  for k = [7 8]
    for i = 1:rows(not_matrices)
      b{end + 1} = refused('brindal', sprintf('%s %s', names{k}, not_matrices{i, 1}), 1, ...
                           with(G, k, not_matrices{i, 2}(G{k})), 'brindal:notRealMatrix', ...
                           ['^brindal: ' input_name(k) ' must be a real double matrix']);
    end
  end

  % positions: knot rows outside the samples, and paths without strips.
  outside = 'brindal:rowOutOfRange';
  knots = {
    'NaN knot',    [0 NaN 2; 2.5 2 1],   outside, 'positions\(1, 2\) = (nan|NaN)'
    'Inf knot',    [Inf 1 2; 2.5 2 1],   outside, 'positions\(1, 1\) = (inf|Inf)'
    '-Inf knot',   [0 1 2; 2.5 2 -Inf],  outside, 'positions\(2, 3\) = -(inf|Inf)'
    'knot 1e300',  [1e300 1 2; 2.5 2 1], outside, 'positions\(1, 1\) = 1.0000000000000001e\+300'
    'knot -1',     [-1 0 1; 2.5 2 1],    outside, 'positions\(1, 1\) = -1 at offset 0 gives row -1'
    'knot -realmax', [0 1 2; 2.5 -realmax 1], outside, 'positions\(2, 2\)'
    'knot 5.99 at offset 1', [0 1 2; 5.99 5 5], outside, 'positions\(2, 1\) = 5.9900000000000002 at offset 1 gives row 6.9900000000000002'
    'step of 4 rows (room for 3)', [1 1 5; 2.5 2 1], 'brindal:rowStepTooLarge', 'changes by 4 rows over strip 1.*room for at most 3'
    'step of -4 rows', [4 4 0; 2.5 2 1], 'brindal:rowStepTooLarge', 'changes by 4 rows'
  };
  for i = 1:rows(knots)
    b{end + 1} = refused('brindal', ['positions: ' knots{i, 1}], 1, with(G, 7, knots{i, 2}), knots{i, 3}, knots{i, 4});
  end
  % A knot row above -1 is truncated to row 0 (the help's rule), the offset
  % added first.
  at_zero = fresh_brindal(with(G, 5, 1));
  for v = [-0.5 -0.99]
    b{end + 1} = accepted('brindal', sprintf('positions: knot %g at offset 0 (row 0)', v), 2, ...
                          with(G, 5, 1, 7, [v 1 2; 2.5 2 1]), @(o) same(o, at_zero));
  end
  b{end + 1} = accepted('brindal', 'positions: knot -0.5 at offset 1 (row 0)', 2, ...
                        with(G, 4, 1, 5, 1, 7, [-0.5 0 1; 1.5 1 0]), @(o) same(o, at_zero));
  no_strips = {'[]', [], 0; '0x3', zeros(0, 3), 0; '2x0', zeros(2, 0), 2; 'one column', [0; 1], 2; ...
               'one column of NaN', [NaN; Inf], 2};
  for i = 1:rows(no_strips)
    n = 2 * no_strips{i, 3};
    b{end + 1} = accepted('brindal', ['positions ' no_strips{i, 1} ' (no strip: zeros)'], 2, ...
                          with(G, 7, no_strips{i, 2}), @(o) same(o, {zeros(1, n), 0}));
  end
  many = repmat(G{7}, 5000, 1);
  b{end + 1} = accepted('brindal', 'positions: 10000 paths', 2, with(G, 7, many), ...
                        @(o) sums_are(o, repmat(ref.sums, 1, 5000), ref.counter));

  % samples: empty, NaN, Inf and huge values.
  b{end + 1} = refused('brindal', 'samples []', 1, with(G, 8, []), 'brindal:columnOutOfRange', 'samples has 0 columns');
  b{end + 1} = refused('brindal', 'samples 6x0', 1, with(G, 8, zeros(6, 0)), 'brindal:columnOutOfRange', 'samples has 0 columns');
  b{end + 1} = refused('brindal', 'samples 0x5', 1, with(G, 8, zeros(0, 5)), outside, 'outside the 0 rows of samples');
  b{end + 1} = accepted('brindal', 'samples [] without strips', 2, with(G, 7, [0; 0], 8, []), @(o) same(o, {zeros(1, 4), 0}));
  quarter = realmax / 4;   % four column steps per path: the sums reach realmax exactly
  sample_values = {
    'all NaN',            NaN(6, 5),                 NaN(1, 4)
    'all Inf',            Inf(6, 5),                 Inf(1, 4)
    'all -Inf',           -Inf(6, 5),                -Inf(1, 4)
    'Inf and -Inf',       [Inf(6, 2) -Inf(6, 3)],    NaN(1, 4)
    'realmax (overflow)', realmax(6, 5),             Inf(1, 4)
    'realmax / 4',        quarter * ones(6, 5),      realmax(1, 4)
    'subnormal',          realmin / 2^40 * ones(6, 5), 4 * realmin / 2^40 * ones(1, 4)
  };
  for i = 1:rows(sample_values)
    b{end + 1} = accepted('brindal', ['samples ' sample_values{i, 1}], 2, with(G, 8, sample_values{i, 2}), ...
                          @(o) sums_are(o, sample_values{i, 3}, ref.counter));
  end

  % Sizes whose allocation must fail.  The host may raise its own
  % out-of-memory error (no identifier) instead of brindal:outOfMemory.
  oom = {'brindal:outOfMemory', ''};
  memory = '(?i)memory';
  b{end + 1} = refused('brindal', 'cache of num_levels 31 and 1e6 strips (6e17 bytes)', 1, ...
                       {1, 31, 0, 0, 1, 0, [0; 1], samples, 0, 1e6}, oom, memory, 'fail_bytes', 6e17);
  b{end + 1} = refused('brindal', 'cache of 2^40 strips (1.8e15 bytes)', 1, with(G, 10, 2^40), oom, memory, ...
                       'fail_bytes', 1.7e15);
  b{end + 1} = refused('brindal', 'cache for max_slope 2^29 - 2 (1e11 bytes)', 1, ...
                       {1, 1, 2^29 - 2, 0, 1, 0, [0 1], samples, 0, 1}, oom, memory, 'fail_bytes', 6 * 2^30 * 16);
  b{end + 1} = refused('brindal', 'output of 2^31 - 1 sums (16 GiB)', 1, {1, 1, 0, 0, 2^31 - 1, 0, 0, samples, 0, 1}, ...
                       {''}, memory, 'fail_bytes', (2^31 - 1) * 8);

  % A cache made by an earlier call: other sizes are refused until it is
  % released (by brindal() or clear brindal), and max_slope is not read again.
  wide = 10 * (0:5)' + (0:8);
  other_levels = with(G, 2, 3, 8, wide);
  other_rows = with(G, 8, 10 * (0:6)' + (0:4));
  other_strips = with(G, 10, 3);
  b{end + 1} = refused('brindal', 'cache of the help''s call, then num_levels 3', 1, other_levels, ...
                       'brindal:cacheMismatch', 'created for num_levels 2, but this call has 3; call brindal\(\) with no arguments', ...
                       'setup', G);
  b{end + 1} = refused('brindal', 'cache of the help''s call, then 7 rows of samples', 1, other_rows, ...
                       'brindal:cacheMismatch', 'samples of 6 rows, but this call''s have 7', 'setup', G, 'release', 'clear');
  b{end + 1} = refused('brindal', 'cache of the help''s call, then num_strips 3', 1, other_strips, ...
                       'brindal:cacheMismatch', 'num_strips 2, but this call has 3', 'setup', G);
  b{end + 1} = refused('brindal', 'cache of num_strips 3, then the help''s call', 1, G, ...
                       'brindal:cacheMismatch', 'created for num_strips 3, but this call has 2', 'setup', other_strips);
  b{end + 1} = refused('brindal', 'cache of num_levels 3, then the help''s call', 1, G, ...
                       'brindal:cacheMismatch', 'created for num_levels 3, but this call has 2', 'setup', other_levels, ...
                       'release', 'clear');
  b{end + 1} = refused('brindal', 'cache of 7 rows, then the help''s call', 1, G, ...
                       'brindal:cacheMismatch', 'samples of 7 rows, but this call''s have 6', 'setup', other_rows);
  b{end + 1} = refused('brindal', 'cache of 0 rows (no strip), then the help''s call', 1, G, ...
                       'brindal:cacheMismatch', 'samples of 0 rows', 'setup', with(G, 7, [0; 0], 8, []));
  b{end + 1} = refused('brindal', 'cache for max_slope 1, then max_slope 100 and a step of 4', 1, ...
                       with(G, 3, 100, 7, [1 1 5; 2.5 2 1]), 'brindal:rowStepTooLarge', 'room for at most 3', 'setup', G);
  steep = with(G, 3, 3, 5, 1, 7, [1 1 5; 2.5 2 1]);
  expected = fresh_brindal(steep);
  b{end + 1} = accepted('brindal', 'cache for max_slope 3, then max_slope 0 and a step of 4', 2, with(steep, 3, 0), ...
                        @(o) same(o(1), expected(1)), 'setup', with(steep, 7, G{7}));
  % Pieces are not keyed by the samples: without a RESET they come back.
  b{end + 1} = accepted('brindal', 'cache of the help''s call, then other samples without a reset', 2, ...
                        with(G, 8, -samples), worked, 'setup', G);
  expected = fresh_brindal(with(G, 8, -samples));
  b{end + 1} = accepted('brindal', 'cache cleared by a reset, then other samples', 2, with(G, 8, -samples), ...
                        @(o) same(o, expected), 'setup', with(G, 9, 1));
  b{end + 1} = refused('brindal', 'refused call with a reset leaves the pieces', 1, with(G, 9, 1, 1, NaN), ...
                       'brindal:notInteger', input_name(1), 'setup', G);
  b = [b{:}];
end
