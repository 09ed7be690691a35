# fish completion for corvane.
#
# One line per option of `corvane --help`: -l names it, -r says it takes a
# value (-F a file name, -a the values to offer, -f nothing to offer), -d
# says what it does.

complete -c corvane -f
complete -c corvane -l base-url -r -f -d "the server's REST root"
complete -c corvane -l user -r -f -d 'the user name'
complete -c corvane -l password-file -r -F -d 'read the password from the first line of a file'
complete -c corvane -l token-file -r -F -d 'read a bearer token from the first line of a file'
complete -c corvane -l netrc -d 'take the login and password from ~/.netrc'
complete -c corvane -l netrc-file -r -F -d 'take the login and password from a netrc file'
complete -c corvane -l filter -r -f -d 'list only the users matching a text'
complete -c corvane -l all -d 'every page of the list, from the first'
complete -c corvane -l no-progress -d 'no progress line on standard error'
complete -c corvane -l limit -r -f -d 'the page size'
complete -c corvane -l output -x -a 'text json jsonl table csv tsv' -d 'the output format'
complete -c corvane -l fields -r -f -d 'only these members, in this order (name,emailAddress)'
complete -c corvane -l timeout -r -f -d 'the deadline of the whole run (30s, 2m, 1500ms)'
complete -c corvane -l retries -r -f -d 'send a request again up to N times'
complete -c corvane -l parallel -r -f -d 'with --all, the most requests in flight at once'
complete -c corvane -l max-response-size -r -f -d 'the most memory the answer may take (64MiB, 1GiB)'
complete -c corvane -n __fish_use_subcommand -a api -d 'call any path of the REST API'
complete -c corvane -s X -l method -x -a 'GET POST PUT PATCH DELETE' -d 'the HTTP method of corvane api'
complete -c corvane -l input -r -F -d 'the request body of corvane api'
complete -c corvane -l query -r -f -d 'a query parameter of corvane api (NAME=VALUE)'
complete -c corvane -s H -l header -r -f -d 'a header line of corvane api'
complete -c corvane -s v -l verbose -d 'trace every request on standard error'
complete -c corvane -l config -r -F -d 'the configuration file of the server profiles'
complete -c corvane -l profile -r -f -d 'take the settings of a profile of the configuration file'
complete -c corvane -s h -l help -d 'print the help'
complete -c corvane -l version -d 'print the version'
