function failed = hostile_table_test()
  % HOSTILE_TABLE_TEST  Runs every row of the hostile-input table
  % (HOSTILE_CASES) against torvan and brindal: each gives its error
  % (identifier and message) or a well-defined result, and each module still
  % works after each row.  Every identifier the modules' help texts list is
  % produced by some row, and at the end a call of each module still gives
  % the reference computed at the start.  Prints the failing rows and
  % "N passed, N failed"; returns the number of failures.
  [cases, ref, limits] = hostile_cases();
  printf('allocation ceiling: %s (%s); memory available: %.3g bytes\n', ...
         bytes_text(limits.ceiling), limits.source, limits.available);

  failed = 0;
  passed = 0;
  skipped = {};
  seen = struct('torvan', {{}}, 'brindal', {{}});
  unseen_skipped = struct('torvan', {{}}, 'brindal', {{}});
  tic;
  for i = 1:numel(cases)
    c = cases(i);
    if ~isempty(c.skip)
      skipped{end + 1} = sprintf('%s: %s (%s)', c.module, c.label, c.skip);
      unseen_skipped.(c.module) = [unseen_skipped.(c.module), c.ids(1:min(1, end))];
      continue;
    end
    row_start = toc;
    [problem, ~, id] = hostile_run(c, ref);
    if toc - row_start > 2
      printf('slow row (%.1f s): %s: %s\n', toc - row_start, c.module, c.label);
    end
    if isempty(problem)
      passed += 1;
      if ~isempty(id)
        seen.(c.module){end + 1} = id;
      end
    else
      failed += 1;
      printf('FAILED %s: %s: %s\n', c.module, c.label, problem);
    end
  end
  for i = 1:numel(skipped)
    printf('skipped %s\n', skipped{i});
  end

  % Every identifier of the help texts is produced by a row (or by a row
  % that could not run here).
  for module = {'torvan', 'brindal'}
    m = module{1};
    listed = unique(regexp(get_help_text(m), [m ':\w+'], 'match'));
    missing = setdiff(listed, seen.(m));
    not_run = intersect(missing, unseen_skipped.(m));
    missing = setdiff(missing, not_run);
    if isempty(missing)
      passed += 1;
    else
      failed += 1;
      printf('FAILED %s: no row produces %s\n', m, strjoin(missing, ', '));
    end
    if ~isempty(not_run)
      printf('%s: %s produced only by skipped rows\n', m, strjoin(not_run, ', '));
    end
  end

  % Octave is alive and both modules still give the references of the start,
  % loaded afresh as well.
  for fresh = [false true]
    if fresh
      clear torvan brindal
    end
    [segs, labels] = torvan(ref.img, 1, 0.6);
    brindal();
    [sums, counter] = brindal(ref.good{:});
    brindal();
    ok = isequal(segs, ref.segs) && isequal(labels, ref.labels) && isequal(sums, ref.sums) && counter == ref.counter;
    if ok
      passed += 1;
    else
      failed += 1;
      printf('FAILED: the final calls (module loaded afresh: %d) differ from the references\n', fresh);
    end
  end
  rows_of = @(m) sum(strcmp({cases.module}, m));
  printf('%d rows (torvan %d, brindal %d), %d skipped, in %.1f s\n', numel(cases), rows_of('torvan'), ...
         rows_of('brindal'), numel(skipped), toc);
  printf('%d passed, %d failed\n', passed, failed);
end

function s = bytes_text(b)
  if isinf(b)
    s = 'unbounded';
  else
    s = sprintf('%.3g bytes', b);
  end
end
