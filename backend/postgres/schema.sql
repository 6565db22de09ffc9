-- Zuvra's tables and procedures for a hosted PostgreSQL-based service that speaks PostgREST (such as a Supabase
-- project). The service puts the verified access token's claims in the setting request.jwt.claims and switches to
-- the role "authenticated" for each request; every row here belongs to the token's user ("sub") and row-level
-- security lets each user see and change only their own rows. Safe to run again.

create schema if not exists zuvra;

do $$
begin
  if not exists (select 1 from pg_roles where rolname = 'anon') then create role anon nologin; end if;
  if not exists (select 1 from pg_roles where rolname = 'authenticated') then create role authenticated nologin; end if;
end
$$;

-- The user of the request's token, or null without one.
create or replace function zuvra.request_user_id() returns uuid
language sql stable
as $$
  select nullif(nullif(current_setting('request.jwt.claims', true), '')::json ->> 'sub', '')::uuid
$$;

-- Every write stamps updated_at with the service's own clock, whatever the client sent.
create or replace function zuvra.stamp_updated_at() returns trigger
language plpgsql
as $$
begin
  new.updated_at := now();
  return new;
end
$$;

create table if not exists public.user_settings (
  user_id uuid primary key default zuvra.request_user_id(),
  response_mode text,
  focus_mode boolean,
  share_classifications boolean,
  updated_by text,
  updated_at timestamptz not null default now()
);

create table if not exists public.mailing_list (
  user_id uuid primary key default zuvra.request_user_id(),
  marketing_opt_in boolean,
  prompt_answered_at timestamptz,
  updated_at timestamptz not null default now()
);

create table if not exists public.remote_sessions (
  user_id uuid primary key default zuvra.request_user_id(),
  active boolean not null default false,
  mode text not null default 'balanced',
  budget_minutes bigint not null default 15,
  escalation integer not null default 0,
  ask_after_secs bigint,
  end_prompt_at timestamptz,
  started_at timestamptz,
  source text not null default 'desktop',
  phone_drifting_since timestamptz,
  phone_still_working_at timestamptz,
  updated_at timestamptz not null default now()
);

create table if not exists public.classification_counts (
  user_id uuid primary key default zuvra.request_user_id(),
  total bigint not null default 0 check (total >= 0),
  updated_at timestamptz not null default now()
);

-- The phones that receive a user's push notices; the session-push function answers 404 for a user without one.
create table if not exists public.phone_devices (
  user_id uuid not null default zuvra.request_user_id(),
  device_token text not null,
  registered_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  primary key (user_id, device_token)
);

do $$
declare
  t text;
begin
  foreach t in array array['user_settings', 'mailing_list', 'remote_sessions', 'classification_counts', 'phone_devices']
  loop
    execute format('alter table public.%I enable row level security', t);
    execute format('alter table public.%I force row level security', t);
    execute format('drop trigger if exists stamp_updated_at on public.%I', t);
    execute format('create trigger stamp_updated_at before insert or update on public.%I '
                   'for each row execute function zuvra.stamp_updated_at()', t);
    execute format('drop policy if exists own_rows_select on public.%I', t);
    execute format('drop policy if exists own_rows_insert on public.%I', t);
    execute format('drop policy if exists own_rows_update on public.%I', t);
    execute format('create policy own_rows_select on public.%I for select to authenticated '
                   'using (user_id = zuvra.request_user_id())', t);
    execute format('create policy own_rows_insert on public.%I for insert to authenticated '
                   'with check (user_id = zuvra.request_user_id())', t);
    execute format('create policy own_rows_update on public.%I for update to authenticated '
                   'using (user_id = zuvra.request_user_id()) with check (user_id = zuvra.request_user_id())', t);
    execute format('revoke all on public.%I from public, anon', t);
    execute format('grant select, insert, update on public.%I to authenticated', t);
  end loop;
end
$$;

-- The phone's end of a session and a desktop write of that same session (a heartbeat, an escalation change, a
-- retry) can cross; the later one would win and the desktop would never read the phone's end. For a minute after
-- the phone ends a session, a desktop write that would make that session live again is refused with 409; the
-- desktop keeps it queued, reads the phone's end and ends its session. The desktop sends a session's start rounded
-- up to the second, so a start less than a second after the phone's end is still that session's; a session that
-- starts later goes through, and so does every write of the phone.
create or replace function zuvra.keep_phone_end() returns trigger
language plpgsql
as $$
begin
  if old.source = 'iphone' and not old.active and new.active and new.source is distinct from 'iphone'
     and now() >= old.updated_at and now() < old.updated_at + interval '60 seconds'
     and (new.started_at is null or new.started_at < old.updated_at + interval '1 second') then
    raise exception 'the phone ended this session at %', old.updated_at using errcode = 'PT409';
  end if;
  return new;
end
$$;

drop trigger if exists keep_phone_end on public.remote_sessions;
create trigger keep_phone_end before update on public.remote_sessions
  for each row execute function zuvra.keep_phone_end();

grant usage on schema zuvra to authenticated, anon;
grant execute on function zuvra.request_user_id() to authenticated, anon;

-- A later change of the marketing opt-in in the settings.
create or replace function public.set_marketing_opt_in(p_opt_in boolean) returns boolean
language sql volatile security invoker
as $$
  insert into public.mailing_list (user_id, marketing_opt_in)
  values (zuvra.request_user_id(), p_opt_in)
  on conflict (user_id) do update set marketing_opt_in = excluded.marketing_opt_in
  returning marketing_opt_in
$$;

-- The answer to the prompt after the first sign-in.
create or replace function public.record_marketing_opt_in(p_opt_in boolean) returns boolean
language sql volatile security invoker
as $$
  insert into public.mailing_list (user_id, marketing_opt_in, prompt_answered_at)
  values (zuvra.request_user_id(), p_opt_in, now())
  on conflict (user_id) do update
    set marketing_opt_in = excluded.marketing_opt_in, prompt_answered_at = excluded.prompt_answered_at
  returning marketing_opt_in
$$;

-- This many more activities were classified; answers the user's total.
create or replace function public.record_my_classification(p_count bigint) returns bigint
language plpgsql volatile security invoker
as $$
declare
  result bigint;
begin
  if p_count is null or p_count < 0 then
    raise exception 'p_count must not be negative' using errcode = 'P0001';
  end if;
  insert into public.classification_counts (user_id, total)
  values (zuvra.request_user_id(), p_count)
  on conflict (user_id) do update set total = public.classification_counts.total + excluded.total
  returning total into result;
  return result;
end
$$;

revoke all on function public.set_marketing_opt_in(boolean) from public, anon;
revoke all on function public.record_marketing_opt_in(boolean) from public, anon;
revoke all on function public.record_my_classification(bigint) from public, anon;
grant execute on function public.set_marketing_opt_in(boolean) to authenticated;
grant execute on function public.record_marketing_opt_in(boolean) to authenticated;
grant execute on function public.record_my_classification(bigint) to authenticated;
