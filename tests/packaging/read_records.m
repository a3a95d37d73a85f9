function records = read_records (file)
  % The records of a text output of torvan-detect (one image) as a 7-by-N
  % matrix, one column per line; lines starting with '#' are skipped.
  fid = fopen (file);
  if (fid < 0)
    error ("read_records: cannot open %s", file);
  endif
  records = zeros (7, 0);
  while (ischar (line = fgetl (fid)))
    if (! isempty (line) && line(1) != "#")
      records(:, end + 1) = sscanf (line, "%f");
    endif
  endwhile
  fclose (fid);
endfunction
