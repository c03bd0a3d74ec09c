# Sourced by the scripts (after setting $root): when scripts/setup has put a project-local
# Node into .tools/node (the system's was missing or too old), it comes first on PATH, so
# node, npm and npx are that Node's.
if [ -x "$root/.tools/node/bin/node" ]; then
  case ":$PATH:" in
    *":$root/.tools/node/bin:"*) ;;
    *) PATH="$root/.tools/node/bin:$PATH" ;;
  esac
  export PATH
fi
