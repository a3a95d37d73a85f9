function [problem, calls, id] = hostile_run(c, ref)
  % HOSTILE_RUN  Runs one row of the hostile-input table (HOSTILE_CASES).
  %
  %   [PROBLEM, CALLS, ID] = HOSTILE_RUN(C, REF) makes the call of row C and
  %   checks what it gave: the refusal the row expects (an identifier among
  %   C.ids, a message matching C.pattern and, for the module's own errors,
  %   starting with its name) or outputs C.check accepts.  It then checks
  %   that the module still works:
  %     torvan   the reference detection comes out as it did at the start;
  %     brindal  a refused call left the cache it met as it was (its fill
  %              count, read by a call without strips, is unchanged) and
  %              left no cache behind when it met none; after the release
  %              (brindal() or clear brindal) the help's call fills all its
  %              pieces again and returns the reference sums.
  %   PROBLEM is '' when all went as expected, otherwise what did not.
  %   CALLS counts the module calls made; ID is the identifier the row stands
  %   for when it was refused as expected ('' otherwise).
  problem = '';
  id = '';
  calls = 0;
  is_brindal = strcmp(c.module, 'brindal');
  filled = 0;
  if is_brindal
    brindal();
    calls += 1;
    if ~isempty(c.setup)
      [~, filled] = brindal(c.setup{:});
      calls += 1;
    end
  end

  args = c.args;
  if is_function_handle(args)
    args = args();
  end
  [out, err] = invoke(c.module, args, c.nout);
  calls += 1;
  clear args;

  if ~isempty(c.ids)
    if isempty(err)
      problem = 'no error';
    elseif ~any(strcmp(err.identifier, c.ids))
      problem = sprintf('raised %s "%s"', err.identifier, err.message);
    elseif isempty(regexp(err.message, c.pattern, 'once'))
      problem = sprintf('message "%s" does not match "%s"', err.message, c.pattern);
    elseif ~isempty(err.identifier) && ~strncmp(err.message, [c.module ': '], numel(c.module) + 2)
      problem = sprintf('message "%s" does not name the module', err.message);
    else
      id = c.ids{1};
    end
  elseif ~isempty(err)
    problem = sprintf('raised %s "%s"', err.identifier, err.message);
  elseif ~c.check(out)
    problem = 'wrong outputs';
  end

  % The module still works.
  try
    if is_brindal
      refused = ~isempty(c.ids);
      if refused && ~isempty(c.setup)
        % positions of one column: no strip, nothing filled, the count as it is
        probe = with_positions(c.setup, 0);
        [~, now_filled] = brindal(probe{:});
        calls += 1;
        if now_filled ~= filled
          problem = join_problem(problem, sprintf('the cache went from %d to %d filled pieces', filled, now_filled));
        end
      elseif refused
        [sums, counter] = brindal(ref.good{:});
        calls += 1;
        if ~isequal(sums, ref.sums) || counter ~= ref.counter
          problem = join_problem(problem, 'the next call did not make a cache of its own');
        end
      end
      if strcmp(c.release, 'clear')
        clear brindal
      else
        brindal();
        calls += 1;
      end
      [sums, counter] = brindal(ref.good{:});
      calls += 1;
      if ~isequal(sums, ref.sums) || counter ~= ref.counter
        problem = join_problem(problem, 'the help''s call no longer gives its sums after the release');
      end
      brindal();
      calls += 1;
    else
      [segs, labels] = torvan(ref.img, 1, 0.6);
      calls += 1;
      if ~isequal(segs, ref.segs) || ~isequal(labels, ref.labels)
        problem = join_problem(problem, 'the reference detection changed');
      end
    end
  catch e
    problem = join_problem(problem, sprintf('the module failed afterwards: %s "%s"', e.identifier, e.message));
  end
  if ~isempty(problem)
    id = '';
  end
end

function [out, err] = invoke(module, args, nout)
  % The call with nout outputs (0: as a statement, the result going to ans).
  f = str2func(module);
  out = {};
  err = [];
  try
    if nout == 0
      f(args{:});
      if exist('ans', 'var')
        out = {ans};
      end
    else
      out = cell(1, nout);
      [out{:}] = f(args{:});
    end
  catch e
    err = e;
  end
end

function a = with_positions(a, positions)
  a{7} = positions;
end

function p = join_problem(p, more)
  if isempty(p)
    p = more;
  else
    p = [p '; ' more];
  end
end
