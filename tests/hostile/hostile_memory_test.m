function failed = hostile_memory_test()
  % HOSTILE_MEMORY_TEST  The resident memory of Octave (/proc/self/statm)
  % stays within 1 MiB over 10,000 calls of each module made by the rows of
  % the hostile-input table (HOSTILE_CASES), refused calls, failed
  % allocations, releases and unloads included; and clear brindal, after a
  % large cache, and clear torvan, after a large detection, give all the
  % memory back.  Prints the figures and "N passed, N failed"; returns the
  % number of failures.
  %
  % Freed memory is only seen to go back when the allocator returns large
  % blocks to the system rather than keeping them for later: the ctest
  % command pins glibc's thresholds (GLIBC_TUNABLES) for that, and the
  % checks across clear need it.
  global passed_ failed_
  passed_ = 0;
  failed_ = 0;
  if ~exist('/proc/self/statm', 'file')
    printf('no /proc/self/statm: nothing measured\n0 passed, 0 failed\n');
    failed = 0;
    return;
  end
  tic;
  [cases, ref] = hostile_cases();
  for module = {'torvan', 'brindal'}
    calls_stay_flat(cases, ref, module{1}, 10000);
  end
  pinned = ~isempty(strfind(getenv('GLIBC_TUNABLES'), 'glibc.malloc.mmap_threshold'));
  if pinned
    brindal_clear_gives_back();
    torvan_clear_gives_back();
  else
    printf('GLIBC_TUNABLES does not pin glibc.malloc.mmap_threshold: the checks across clear are not made\n');
  end
  printf('memory test in %.1f s\n', toc);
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

function kb = resident_kb()
  % Resident set size from /proc/self/statm, in KiB (its page size from
  % /proc/self/status, which gives the same figure in KiB).
  persistent page_kb
  if isempty(page_kb)
    status = fileread('/proc/self/status');
    rss = sscanf(status(strfind(status, 'VmRSS:'):end), 'VmRSS: %f');
    pages = sscanf(fileread('/proc/self/statm'), '%d');
    page_kb = 2 ^ round(log2(rss / pages(2)));
  end
  pages = sscanf(fileread('/proc/self/statm'), '%d');
  kb = pages(2) * page_kb;
end

function calls_stay_flat(cases, ref, module, wanted)
  % Repeats the module's rows (the quick ones: at most 20 ms with their
  % checks) until they have made WANTED calls of it.
  rows = cases(strcmp({cases.module}, module) & ~[cases.heavy] & cellfun(@isempty, {cases.skip}));
  quick = true(1, numel(rows));
  for i = 1:numel(rows)   % warm-up: the allocator and the module settle
    t = tic;
    problem = hostile_run(rows(i), ref);
    quick(i) = toc(t) < 0.02;
    check(isempty(problem), sprintf('%s: %s: %s', module, rows(i).label, problem));
  end
  rows = rows(quick);
  refusing = ~cellfun(@isempty, {rows.ids});
  for i = 1:numel(rows)
    hostile_run(rows(i), ref);
  end
  before = resident_kb();
  calls = 0;
  refused = 0;
  problems = 0;
  while calls < wanted
    for i = 1:numel(rows)
      [problem, n] = hostile_run(rows(i), ref);
      calls += n;
      refused += refusing(i);
      problems += ~isempty(problem);
    end
  end
  after = resident_kb();
  printf(['%s: %d calls (%d rows, %d refused calls among them): resident %d KiB before, %d KiB after, ' ...
          '%+d KiB\n'], module, calls, numel(rows), refused, before, after, after - before);
  check(problems == 0, sprintf('%s: %d rows misbehaved in the repeated calls', module, problems));
  check(numel(rows) >= 50 && refused >= calls / 10, sprintf('%s: too few quick rows (%d)', module, numel(rows)));
  check(after - before < 1024, sprintf('%s: resident memory grew by %d KiB over %d calls', module, after - before, calls));
end

function brindal_clear_gives_back()
  % A cache of about 150 MB, mostly filled: num_levels 1 (one column step
  % a strip), max_slope 2, 256 rows, 4000 strips; four zig-zag paths of row
  % changes 0 to 3 at every offset that keeps them inside the rows.
  rows = 256;
  strips = 4000;
  samples = rand(rows, strips + 1);
  d = (0:3)';
  positions = d .* mod(0:strips, 2);
  offsets = rows - 3;
  big = {1, 1, 2, 0, offsets, 0, positions, samples, 0, strips};

  clear brindal
  brindal(ref_call(){:});   % loaded, and no cache left
  brindal();
  before = resident_kb();
  [sums, counter] = brindal(big{:});
  with_cache = resident_kb();
  clear brindal
  after = resident_kb();
  printf(['brindal: resident %d KiB before a cache of %d filled pieces, %d KiB with it (%+d KiB), ' ...
          '%d KiB after clear brindal (%+d KiB)\n'], before, counter, with_cache, with_cache - before, after, ...
         after - before);
  check(numel(sums) == offsets * 4 && all(isfinite(sums)) && counter > 3e6, 'brindal: the large sweep did not run');
  check(with_cache - before > 64 * 1024, sprintf('brindal: the cache took only %d KiB', with_cache - before));
  check(after - before < 1024, sprintf('brindal: %d KiB stayed after clear brindal', after - before));
  check(isempty(strfind(fileread('/proc/self/maps'), 'brindal.mex')), 'brindal: still mapped after clear brindal');
  brindal(ref_call(){:});
  brindal();
end

function a = ref_call()
  a = {2, 2, 1, 0, 2, 0, [0 1 2; 2.5 2 1], 10 * (0:5)' + (0:4), 0, 2};
end

function torvan_clear_gives_back()
  % A large detection: 1500 x 1500 pixels, a bright square over noise.
  img = 20 * rand(1500);
  img(300:1200, 300:1200) += 200;
  % One detection of that size first: the C library keeps, for later
  % threads, the stacks and small-block pools of the worker threads it
  % starts, once per process, whatever the module holds.
  torvan(img);
  clear torvan
  torvan(rand(20));   % loaded
  before = resident_kb();
  [segs, labels] = torvan(img);
  found = columns(segs);
  labelled = numel(labels);
  clear segs labels
  after_first = resident_kb();
  [segs, labels] = torvan(img);
  clear segs labels
  after_second = resident_kb();
  clear torvan
  after = resident_kb();
  % What stays after a detection (the module's table of reciprocals) is
  % there once, not once per detection.
  printf(['torvan: resident %d KiB before a detection of %d segments, %d KiB after it (%+d KiB), ' ...
          '%d KiB after a second one (%+d KiB), %d KiB after clear torvan (%+d KiB)\n'], before, found, ...
         after_first, after_first - before, after_second, after_second - before, after, after - before);
  check(found > 0 && labelled == 1200^2, 'torvan: the large detection did not run');
  check(after_second - after_first < 1024, ...
        sprintf('torvan: a second detection added %d KiB', after_second - after_first));
  check(after - before < 1024, sprintf('torvan: %d KiB stayed after clear torvan', after - before));
  check(isempty(strfind(fileread('/proc/self/maps'), 'torvan.mex')), 'torvan: still mapped after clear torvan');
end
