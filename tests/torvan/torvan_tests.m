function failed = torvan_tests(data_dir)
  % TORVAN_TESTS  Tests of the torvan module in its host.  Returns the
  % number of failed checks and prints "N passed, N failed".
  global passed_ failed_
  passed_ = 0; failed_ = 0;

  conformance(data_dir);
  edge_cases();
  error_table();
  classes_and_labels(data_dir);
  memory_stays_flat();
  beyond_the_machine();

  printf('%d passed, %d failed\n', passed_, failed_);
  failed = failed_;
end

function check(ok, what)
  global passed_ failed_
  if ok
    passed_ += 1;
  else
    failed_ += 1;
    printf('FAILED: %s\n', what);
  end
end

% The detections equal the library's, bit for bit, on every bundled image
% run with the gateway's tuning values.
function conformance(data_dir)
  cdir = fullfile(data_dir, 'conformance');
  fid = fopen(fullfile(cdir, 'cases.txt'));
  cases = textscan(fid, '%s %s');
  fclose(fid);
  fma = atan2(-4.6091227186668533, 55.459563244923061) == -0.082917257452490983;
  n = 0;
  for i = 1:numel(cases{1})
    set = cases{2}{i};
    switch set
      case 'gateway', scale = 0.8;
      case 'gateway-s1', scale = 1.0;
      otherwise, continue;
    end
    path = fullfile(cdir, cases{1}{i});
    [~, base, ext] = fileparts(path);
    name = [base ext];
    if numel(name) > 8 && strcmp(name(end-7:end), '.mat.txt')
      img = load(path);              % already in torvan's orientation
    else
      img = double(imread(path))';   % x along the width
    end
    expected_file = fullfile(cdir, 'expected', [name '__' set '.txt']);
    alt = fullfile(cdir, 'expected-nofma', [name '__' set '.txt']);
    if ~fma && exist(alt, 'file'), expected_file = alt; end
    expected = read_records(expected_file);
    got = torvan(img, scale, 0.6);
    check(isequal(size(got), size(expected)) && isequal(typecast(got(:), 'uint64'), typecast(expected(:), 'uint64')), ...
          sprintf('records of %s with %s', name, set));
    n += 1;
  end
  check(n >= 20, sprintf('only %d conformance cases found', n));
end

function r = read_records(file)
  txt = fileread(file);
  v = sscanf(txt, '%f');
  r = reshape(v, 7, []);
  if isempty(v), r = zeros(7, 0); end
end

function edge_cases()
  s = torvan(zeros(40, 30), 0.8, 0.6);
  check(isequal(size(s), [7 0]) && isa(s, 'double'), 'a constant image gives a 7 x 0 double matrix');
  for sz = {[1 50], [50 1], [1 1]}
    s = torvan(rand(sz{1}) * 255, 1.0, 0.6);
    check(isequal(size(s), [7 0]), sprintf('a %d x %d image gives 7 x 0', sz{1}));
  end
  % a step edge down the rows: x runs down the rows, so the segment lies
  % along y at x = 9.5 (the half-pixel shift of the 2x2 gradient) at scale 1
  img = [zeros(10, 40); 255 * ones(10, 40)];
  s = torvan(img, 1.0, 0.6);
  check(columns(s) >= 1 && all(abs(s([1 3], 1) - 10) < 1) && abs(s(4, 1) - s(2, 1)) > 30, ...
        'x runs down the rows and y across the columns');
  % defaults
  img = 255 * double(rand(60, 50) > 0.5);
  img(20:40, :) = 0;
  check(isequal(torvan(img), torvan(img, 0.8, 0.6)) && isequal(torvan(img, 0.5), torvan(img, 0.5, 0.6)), ...
        'scale and sigma_scale default to 0.8 and 0.6');
end

function expect_error(id, msg_part, f)
  global passed_ failed_
  try
    f();
    check(false, sprintf('no error, expected %s', id));
  catch e
    check(strcmp(e.identifier, id) && ~isempty(strfind(e.message, msg_part)), ...
          sprintf('expected %s "%s", got %s "%s"', id, msg_part, e.identifier, e.message));
  end
end

% Every bad input gives its error, and the module works afterwards.  The
% complete table of hostile inputs, for both modules, is
% tests/hostile/hostile_cases.m.
function error_table()
  img = rand(20, 20);
  bad = {
    'torvan:nargin',            'one to three inputs',             @() torvan()
    'torvan:nargin',            'one to three inputs',             @() torvan(img, 0.8, 0.6, 1)
    'torvan:nargout',           'At most two outputs',             @() three_outputs(img)
    'torvan:invalidImage',      'empty',                           @() torvan([])
    'torvan:invalidImage',      'empty',                           @() torvan(zeros(0, 5))
    'torvan:invalidImage',      'complex',                         @() torvan(complex(img, img))
    'torvan:invalidImage',      'sparse',                          @() torvan(sparse(img))
    'torvan:invalidImage',      '2-D',                             @() torvan(rand(5, 5, 3))
    'torvan:invalidImage',      'numeric or logical',              @() torvan({img})
    'torvan:invalidImage',      'numeric or logical',              @() torvan(struct('a', 1))
    'torvan:invalidImage',      'numeric or logical',              @() torvan('an image')
    'torvan:invalidScale',      'scale must be a real, finite',                            @() torvan(img, NaN)
    'torvan:invalidScale',      'scale must be a real, finite',                            @() torvan(img, Inf, 0.6)
    'torvan:invalidScale',      'scale must be a real, finite',                            @() torvan(img, [0.8 0.9], 0.6)
    'torvan:invalidScale',      'scale must be a real, finite',                            @() torvan(img, 'a', 0.6)
    'torvan:invalidScale',      'scale must be a real, finite',                            @() torvan(img, 1i, 0.6)
    'torvan:invalidSigmaScale', 'sigma_scale must be a real, finite',                            @() torvan(img, 0.8, -Inf)
    'torvan:invalidSigmaScale', 'sigma_scale must be a real, finite',                            @() torvan(img, 0.8, [])
    'torvan:detectorError',     'LSD Error: ''scale'' value must be positive.',        @() torvan(img, 0, 0.6)
    'torvan:detectorError',     'LSD Error: ''scale'' value must be positive.',        @() torvan(img, -1, 0)
    'torvan:detectorError',     'LSD Error: ''scale'' value must be positive.',        @() torvan(img, 0, Inf)
    'torvan:detectorError',     'LSD Error: ''scale'' value must be positive.',        @() torvan(img, -2, [0.6 0.6])
    'torvan:detectorError',     'LSD Error: ''sigma_scale'' value must be positive.',  @() torvan(img, 0.8, 0)
    'torvan:detectorError',     'LSD Error: gaussian_sampler: the output image size exceeds the handled size.', @() torvan(img, 1e300, 0.6)
    'torvan:detectorError',     'LSD Error: gaussian_sampler: the Gaussian kernel size exceeds the handled size.', @() torvan(false(2000), 24, 1e6)
    'torvan:detectorError',     'LSD Error: gaussian_sampler: the Gaussian kernel size exceeds the handled size.', @() torvan(zeros(2000), 24, 1e300)
  };
  for i = 1:rows(bad)
    expect_error(bad{i, 1}, bad{i, 2}, bad{i, 3});
  end
  % still alive and still working
  img = [zeros(10, 40); 255 * ones(10, 40)];
  check(columns(torvan(img, 1.0, 0.6)) >= 1, 'the module works after the errors');
end

function three_outputs(img)
  [a, b, c] = torvan(img);
end

function classes_and_labels(data_dir)
  img8 = imread(fullfile(data_dir, 'conformance', 'images', 'bands-3.pgm'))';
  ref = torvan(double(img8), 1.0, 0.6);
  check(columns(ref) > 0, 'bands-3 has detections');
  check(isequal(torvan(img8, 1.0, 0.6), ref), 'a uint8 image is converted to double');
  check(isequal(torvan(single(img8), 1.0, 0.6), ref), 'a single image is converted to double');
  check(isequal(torvan(uint16(img8), 1.0, 0.6), ref), 'a uint16 image is converted to double');
  check(isequal(torvan(double(img8) > 128, 1.0, 0.6), torvan(double(double(img8) > 128), 1.0, 0.6)), ...
        'a logical image is converted to double');

  [s, labels] = torvan(double(img8), 1.0, 0.6);
  check(isequal(s, ref), 'the segments do not change when the labels are asked for');
  check(isa(labels, 'int32') && isequal(size(labels), size(img8)), 'labels: int32 of the analysed size');
  check(max(labels(:)) == columns(s) && min(labels(:)) == 0, 'labels run from 0 to the number of segments');
  expected = load_labels(fullfile(data_dir, 'conformance', 'expected', 'bands-3.pgm__gateway-s1.labels.txt'));
  check(isequal(labels, expected), 'the label image equals the expected one');

  [s, labels] = torvan(double(img8), 0.5, 0.6);
  check(isequal(size(labels), ceil(size(img8) * 0.5)), 'labels have the sub-sampled size');
end

function L = load_labels(file)
  v = sscanf(fileread(file), '%d');
  nx = v(1); ny = v(2);
  L = int32(reshape(v(3:end), nx, ny));   % one line per y, x fastest
end

function kb = resident_kb()
  f = fopen('/proc/self/statm'); v = fscanf(f, '%d'); fclose(f);
  kb = v(2) * 4;
end

% A detection that needs more than the machine's memory and swap together
% is refused at once, in words of its own: the system would grant its
% images and end the host once they were filled.  And a value the detector
% refuses is reported before a large image of another class is copied to
% doubles.  The calls run in a child Octave whose address space is
% limited, so that a module without these checks fails there (with the C
% library's "not enough memory") instead of filling this machine.
% Machines too large for the handled size skip it.
function beyond_the_machine()
  f = fopen('/proc/meminfo');
  if f < 0, printf('no /proc/meminfo: the test beyond the machine is skipped\n'); return; end
  info = textscan(f, '%s %f %*s'); fclose(f);
  have = 1024 * sum(info{2}(ismember(info{1}, {'MemTotal:', 'SwapTotal:'})));
  side = 2000;
  scale = ceil(sqrt(2 * have / (20 * side^2)));
  if (scale * side)^2 > 4294967295
    printf('%.3g bytes of memory: the test beyond the machine is skipped\n', have);
    return;
  end
  f = fopen('/proc/self/status'); st = fread(f, Inf, 'char=>char')'; fclose(f);
  vm_kb = str2double(regexp(st, 'VmSize:\s*(\d+)', 'tokens', 'once'){1});
  limit_kb = round(vm_kb + 2^21);
  % the call, and the identifier and part of the message it must give
  calls = {
    sprintf('false(%d), %d, 0.6', side, scale), 'torvan:outOfMemory', 'of memory and swap of this machine'
    sprintf('zeros(%d), %d, 0.6', side, scale), 'torvan:outOfMemory', 'of memory and swap of this machine'
    % the copy alone would take more than the child may have
    sprintf('false(%d), 0.8, 1e300', ceil(sqrt(limit_kb * 1024 / 8))), 'torvan:detectorError', 'kernel size exceeds'
  };
  script = [tempname() '.m'];
  f = fopen(script, 'w');
  fprintf(f, 'addpath(''%s'');\n', fileparts(which('torvan')));
  for k = 1:rows(calls)
    fprintf(f, 'tic; try, torvan(%s); printf(''no error\\n''); catch e, printf(''%%s|%%s|%%.1f\\n'', e.identifier, e.message, toc); end\n', calls{k, 1});
  end
  fclose(f);
  cmd = sprintf('ulimit -v %d && octave-cli --no-gui -q --no-history %s 2>&1', limit_kb, script);
  [status, out] = system(['bash -c "' cmd '"']);
  delete(script);
  lines = strsplit(strtrim(out), "\n");
  check(status == 0 && numel(lines) == rows(calls), sprintf('the child Octave: status %d, output "%s"', status, out));
  for k = 1:min(rows(calls), numel(lines))
    parts = strsplit(lines{k}, '|');
    ok = numel(parts) == 3 && strcmp(parts{1}, calls{k, 2}) && ~isempty(strfind(parts{2}, calls{k, 3})) && ...
         str2double(parts{3}) < 5;
    check(ok, sprintf('torvan(%s): "%s"', calls{k, 1}, lines{k}));
  end
  % a detection the machine can hold still runs
  check(isempty(torvan(false(side), 1)), 'a small detection still runs');
end

% Thousands of calls, failing ones included, leave the resident memory flat.
function memory_stays_flat()
  img = 255 * double(rand(64, 64) > 0.5);
  for i = 1:300   % warm up the allocator and the module
    torvan(img, 0.8, 0.6);
    try, torvan(img, 0, 0.6); catch, end
  end
  before = resident_kb();
  for i = 1:5000
    [s, l] = torvan(img, 0.8, 0.6);
    try, torvan(img, 0, 0.6); catch, end
    try, torvan([]); catch, end
  end
  grown = resident_kb() - before;
  printf('resident memory change over 15000 calls: %d kB\n', grown);
  check(grown < 1024, sprintf('resident memory grew by %d kB', grown));
end
