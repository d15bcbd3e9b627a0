1;
% Prints every variable of the MAT files named on the command line, one line
% per value: place|class|rows x cols|data. Numbers are the hexadecimal bytes of
% the values in column order (real, then imaginary part); text is its UTF-8.

function out = hexbytes(x)
  if isempty(x)
    out = '';
  else
    out = sprintf('%02x', typecast(x(:)', 'uint8'));
  end
end

function describe(v, place)
  shape = sprintf('%dx%d', rows(v), columns(v));
  if isstruct(v)
    names = fieldnames(v);
    printf('%s|struct|%s|%s\n', place, shape, strjoin(names', ','));
    for i = 1:numel(v)
      for k = 1:numel(names)
        describe(v(i).(names{k}), sprintf('%s[%d].%s', place, i - 1, names{k}));
      end
    end
  elseif iscell(v)
    printf('%s|cell|%s\n', place, shape);
    for i = 1:numel(v)
      describe(v{i}, sprintf('%s{%d}', place, i - 1));
    end
  elseif ischar(v)
    printf('%s|char|%s\n', place, hexbytes(uint8(v)));
  elseif islogical(v)
    printf('%s|logical|%s|%s\n', place, shape, hexbytes(uint8(v)));
  elseif iscomplex(v)
    printf('%s|%s complex|%s|%s|%s\n', place, class(v), shape, hexbytes(real(v)), hexbytes(imag(v)));
  else
    printf('%s|%s|%s|%s\n', place, class(v), shape, hexbytes(v));
  end
end

files = argv();
for i = 1:numel(files)
  printf('== %s\n', files{i});
  try
    % load() has no value to return for a file without variables.
    if isempty(whos('-file', files{i}))
      printf('vars|\n');
      continue;
    end
    s = load(files{i});
    names = fieldnames(s);
    printf('vars|%s\n', strjoin(names', ','));
    for k = 1:numel(names)
      describe(s.(names{k}), names{k});
    end
  catch err
    printf('!! %s\n', err.message);
  end
end
